#include "runtime/async/stop_signal.hpp"

#include <algorithm>

namespace zu::runtime {

// Not make_shared: a parent's weak links to children that ended would keep each child's whole holder
// allocated until the next pruning, and a run has tens of thousands of them.
StopSignal::StopSignal() : holder_(std::shared_ptr<Holder>(new Holder)) {}

bool StopSignal::raise_holder(Holder& h) {
  std::vector<std::weak_ptr<Holder>> children;
  bool before;
  {
    std::lock_guard lock(h.links);
    before = h.flag.set();
    children.swap(h.children);  // a child made from now on is raised when it is made
  }
  // Children are raised one level at a time, outside the parent's lock.
  while (!children.empty()) {
    std::vector<std::weak_ptr<Holder>> next;
    for (auto& weak : children) {
      if (auto c = weak.lock()) {
        std::lock_guard lock(c->links);
        c->flag.set();
        for (auto& g : c->children) next.push_back(std::move(g));
        c->children.clear();
      }
    }
    children.swap(next);
  }
  return before;
}

bool StopSignal::raise() const { return raise_holder(*holder_); }

bool StopSignal::raised() const { return holder_->flag.is_set(); }

StopSignal StopSignal::child() const {
  StopSignal kid;
  {
    std::lock_guard lock(holder_->links);
    if (!holder_->flag.is_set()) {
      auto& list = holder_->children;
      if (list.size() >= holder_->prune_at) {
        std::erase_if(list, [](const std::weak_ptr<Holder>& w) { return w.expired(); });
        holder_->prune_at = std::max<std::size_t>(8, list.size() * 2);
      }
      list.push_back(kid.holder_);
      return kid;
    }
  }
  kid.raise();
  return kid;
}

WatchReceiver<bool> StopSignal::subscribe() const { return holder_->flag.subscribe(); }

}  // namespace zu::runtime
