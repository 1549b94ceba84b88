#pragma once
// The state of one expansion and the algorithms over it. Internal to the expand module: the driver and
// step records here, frames and takes in frame.cpp and take_plan.cpp, with-values, instances, routes,
// references, read records, repeats, groups and judges each in a file of its own.
//
// Expansion recurses (a reference to a step not yet expanded expands it on the spot), and every list
// and map here may grow during any call that evaluates an expression: positions and ids are held
// across such calls, never references or pointers.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/expand/expand.hpp"
#include "core/expand/frame.hpp"
#include "core/expand/scope.hpp"
#include "core/json/json.hpp"
#include "core/jsonschema/json_schema.hpp"

namespace zu::core {

// What a declared step became in one frame.
enum class RecordState : std::uint8_t {
  Expanding,
  Skipped,
  Node,
  Repeat,
  DeferredRepeat,
  InlineGroup,
  ImportedGroup,
  RegeneratingGroup,
};

// Whether one take of a regenerating group was good. While what decides it is not known while
// planning, the identity of what decides and the instances it waits on.
struct UntilRecord {
  std::optional<bool> decided;
  std::string digest;
  PendingSet ids;
};

// What only a repeat or a group records of its step.
struct StepRecordExtras {
  std::vector<std::pair<std::string, std::size_t>> items;  // repeated items: key, record
  std::unordered_map<std::string, std::size_t> item_index;  // item key to its position in `items`
  std::optional<std::size_t> group_frame;
  std::optional<ValueIdentity> pending_identity;  // a deferred repeat's list
  std::uint32_t pending_phase = 0;                // a deferred repeat's: the phase of its items
  std::shared_ptr<const LoadedWorkflow> group_workflow;
  std::vector<UntilRecord> until_records;
  ThenKind exhaustion = ThenKind::Fail;
};

// The expansion record of one declared step in one frame. A repeat makes one for each of its items,
// and most are the record of one node instance: what repeats and groups add is held apart.
struct StepRecord {
  std::string name;
  std::size_t frame = 0;
  RecordState state = RecordState::Expanding;
  std::vector<std::string> ids;  // its instances, in order
  std::vector<std::size_t> take_frames;
  std::vector<std::uint32_t> takes;  // the take numbers it expects

  std::size_t expected_count() const { return takes.empty() ? 1 : takes.size(); }
  const StepRecordExtras& extras() const {
    static const StepRecordExtras none;
    return more_ ? *more_ : none;
  }
  StepRecordExtras& extras_for_update() {
    if (!more_) more_ = std::make_unique<StepRecordExtras>();
    return *more_;
  }

 private:
  std::unique_ptr<StepRecordExtras> more_;
};

// What an instance expansion is handed: the opened step, and for a repeated item its frame and key.
struct StepBuild {
  std::string name;
  std::string declared_path;
  std::shared_ptr<const Step> step;
  std::size_t frame = 0;
  std::optional<std::string> key;
  std::string suffix;  // follows the step name in the instance path
  ValueObject locals;
  std::optional<std::string> repeated_path;
};

// The take numbers a node step expands, and who judges it.
struct TakePlan {
  bool follows_judged = false;  // a judge whose takes follow the judged step
  std::size_t judged_step = 0;
  std::vector<std::uint32_t> takes;
  std::vector<std::string> judges;  // steps of the level whose `judges:` names this one
  std::optional<std::string> judged_name;
  std::size_t frame = 0;
  std::uint32_t first_take = 1;
};

// A check that waits until the steps being entered are complete.
struct DeferredCheck {
  std::string name;
  std::string declared_path;
  std::shared_ptr<const Step> step;
  std::size_t frame = 0;
  std::size_t record = 0;
  bool judge_check = false;
  bool independence_check = false;
  std::size_t queued_records = 0;  // the number of step records when it was queued
};

// One with-entry's evaluation and everything binding made of the step's `with:`.
// What one plan may hold, however its steps are written (repeats inside repeats, imports of imports,
// long literal lists): refused at the step that crosses it, before memory fills. A plan document is
// read back under 16 MiB, so values past that could never be resumed either.
inline constexpr std::size_t kPlanInstanceLimit = 20000;
inline constexpr std::uint64_t kPlanWithBytesLimit = std::uint64_t{16} << 20;

struct WithBinding {
  ValueObject with;
  PendingSet result_reads;
  BindingSet bindings;
  BindingSet interface_bindings;
  std::vector<std::string> template_files;
  BoundRoutes routes;
  std::vector<PriceLine> price_parts;
  std::vector<std::string> needs;
};

using JudgingContext = std::optional<std::pair<std::string, std::uint32_t>>;

// The records of the table of references; a Step value holds a position in it.
struct NodeReference {
  bool judging = false;
  std::uint32_t take = 0;
  std::size_t record = 0;
};
struct RepeatReference {
  JudgingContext judging;
  std::size_t record = 0;
};
struct InlineGroupReference {
  JudgingContext judging;
  std::size_t record = 0;
  std::size_t frame = 0;
};
struct ImportedGroupReference {
  std::size_t record = 0;
  std::size_t frame = 0;
};
struct RegeneratingGroupReference {
  JudgingContext judging;
  std::size_t record = 0;
};
struct EveryReference {
  std::vector<CollectionEntry> entries;
  tsl::ordered_map<std::string, std::int8_t, JsonKeyHash, JsonKeyEqual> verdicts;
};
struct StepsReference {
  std::size_t frame = 0;
};
struct LetReference {
  std::size_t frame = 0;
};
struct PickedReference {
  Value value;
};
using StepReference = std::variant<NodeReference, RepeatReference, InlineGroupReference, ImportedGroupReference,
                                   RegeneratingGroupReference, EveryReference, StepsReference, LetReference,
                                   PickedReference>;

// What a reference reports as read, for the bindings of the with-entry that reads it.
struct InstanceReadReport {
  std::string id;
  std::vector<std::string> names;  // output ports, or fact names
  bool facts = false;
  bool select = false;
};
struct BindingsReport {
  NamedBindings bindings;
  NamedBindings interface_bindings;
  bool by_name = false;  // a member name picks the bindings kept under it; else all of them stay
};
using ReadReport = std::variant<InstanceReadReport, BindingsReport>;

// A record of reads: discarding ones keep nothing.
struct ReadRecord {
  bool collecting = false;
  std::string label;  // the target port of the bindings it collects
  BindingSet bindings;
  BindingSet interface_bindings;
};

// Reports gathered while one path is evaluated, until a member name completes them.
struct BindingSink {
  bool on_record = false;
  std::size_t depth = 0;
  std::vector<ReadReport> reports;
};

struct ImportRecord {
  std::string file;
  std::optional<std::size_t> calling_frame;
};

// Where the graph stood when a checkpoint was opened: what a restore cuts back to. Instances and scopes
// changed in place while one is open are logged, so that a restore costs what changed since, not the
// size of the graph.
struct Checkpoint {
  std::size_t instances = 0;
  std::size_t undo = 0;
  std::size_t index_log = 0;
  std::size_t scope_log = 0;
  std::size_t pending = 0;
  std::size_t problems = 0;
  std::size_t group_frames = 0;
  std::deque<DeferredCheck> deferred;
};

// Taken before a judge check runs inside a pick, so that a check that meets a step still being made
// (a record from `first_record` on) can be rolled back to its checkpoint.
struct ContextSnapshot {
  std::size_t first_record = 0;
  bool self_reference = false;
};

// What a `for_each` item binds: its value under the step's `as`, and what reading that value reads.
struct RepeatItemNames {
  ValueObject locals;
  std::vector<Binding> bindings;
  std::vector<Binding> interface_bindings;
};
// One item of a repeat, made before any item is expanded: a matrix of many makes them all at once.
struct RepeatItem {
  std::string key;
  std::string suffix;           // follows the step name in the instance path
  std::size_t combination = 0;  // a matrix item's position among the combinations
  // A matrix item's names are made when it is expanded, from `combination`.
  std::unique_ptr<RepeatItemNames> names;

  RepeatItemNames& names_for_update() {
    if (!names) names = std::make_unique<RepeatItemNames>();
    return *names;
  }
};
// A matrix's axes by name, each with its values: what a matrix item's `matrix` is made of.
struct MatrixAxes {
  std::vector<std::string> names;
  std::vector<std::vector<Value>> lists;
};
// The values of a repeat's list that only a run makes: the `for_each` value, or every matrix axis.
struct DeferredLists {
  std::vector<Value> lists;
};
struct NoItems {};
using RepeatOutcome = std::variant<std::vector<RepeatItem>, DeferredLists, NoItems>;

// Verdicts of a take, in this order of codes.
enum class TakeVerdict : std::uint8_t { Accepted = 0, Rejected = 1, JudgeFailed = 2, Undecided = 255 };
enum class RejectionPolicy : std::uint8_t { Fail = 0, Skip = 1, Continue = 2 };

// A pick: one take's instance id, or a value (missing, failed naming an instance, or a pending choice).
using PickResult = std::variant<std::string, Value>;

class Expansion final : public ExpansionContext {
 public:
  explicit Expansion(const ExpansionInputs& inputs);

  Result<ExpandedGraph> run();

  // The expansion scope's side (reference resolution).
  ExprResult lookup_name(std::size_t frame, std::string_view name) override;
  ReferenceInfo reference_info(std::size_t reference) const override;
  ExprResult resolve_step_path(std::size_t frame, std::size_t reference) override;
  ExprResult resolve_step_result(std::size_t frame, std::size_t reference) override;
  ExprResult resolve_instance_ref(std::size_t frame, std::size_t reference, std::string_view field) override;
  ExprResult expand_referenced_step(std::size_t steps_frame, std::string_view name) override;
  ExprResult resolve_reference(std::size_t frame, std::size_t reference, std::string_view field) override;
  ExprResult index_pending_key(std::size_t reference, const Value& key) override;
  ExprResult lookup_instance(std::size_t frame, std::size_t reference, const Value& key) override;
  std::expected<void, std::string> check_pending_member(const Value& pending, std::string_view name) override;
  void open_reference_frame() override;
  void note_reference_segment(std::string_view segment) override;
  void forget_reference_segments() override;
  void close_reference_frame(bool succeeded) override;
  // Values are held to the room the plan's bound on step values leaves: what the instances made hold,
  // and the entries of the binding being made.
  std::optional<std::string> value_refusal(std::uint64_t bytes) override;

 private:
  // --- driver (expansion.cpp)
  std::expected<std::size_t, std::string> expand_step(std::size_t frame, std::string_view name);
  std::optional<StepBuild> open_step(std::size_t frame, std::string_view name);
  void enter_step(std::size_t frame, std::string_view name, std::size_t record);
  void expand_instance(const StepBuild& build, std::size_t record);
  std::optional<std::pair<std::size_t, std::string>> prepare_instance(const StepBuild& build, std::size_t record);
  using TypeAnswer = std::variant<std::monostate, std::shared_ptr<const NodeType>, std::shared_ptr<const LoadedWorkflow>>;
  TypeAnswer resolve_step_type(const StepBuild& build);
  // `whole_workflow`: the workflow's own assertions, which no instance answers for; a false one that
  // read what a run produced is the workflow's problem as much as one that read nothing.
  bool check_assertions(const std::vector<Assertion>& assertions, std::size_t frame, std::string_view label,
                        const std::optional<std::string>& instance_id, bool whole_workflow = false);
  Value eval_recorded(std::size_t frame, const JsonValue& expression, std::string_view where, PendingSet& reads);
  ExprResult eval_in_frame(std::size_t frame, const JsonValue& expression);
  Instance* instance_for_update(std::string_view id);
  std::vector<std::string> step_instance_ids(std::size_t record);
  void record_problem(std::string where, std::string message);
  void flag_snapshots(std::size_t record);
  // The first frame, from `frame`'s level outward, whose level declares `name`.
  std::optional<std::size_t> find_step_level(std::size_t frame, std::string_view name) const;

  // --- frames (frame.cpp)
  std::size_t make_instance_frame(const StepBuild& build);
  std::size_t push_child_frame(std::size_t parent, FrameRecord fields);
  std::size_t push_frame(FrameRecord frame);
  std::size_t push_maybe_frame(std::size_t frame);
  FrameRecord child_of(std::size_t frame) const;
  std::size_t make_take_frame(std::string_view key_suffix, const TakePlan& plan, std::uint32_t take);
  void expand_take(const StepBuild& build, const TakePlan& plan, std::string_view path,
                   const std::shared_ptr<const NodeType>& type, std::size_t record, std::uint32_t take);
  void run_node_pipeline(const StepBuild& build, std::size_t record, std::size_t frame, const std::string& path,
                         const std::shared_ptr<const NodeType>& type);

  // --- takes and deferred checks (take_plan.cpp)
  std::optional<TakePlan> plan_takes(const StepBuild& build, std::size_t frame, std::string_view path,
                                     std::size_t record);
  void finish_node_step(const StepBuild& build, const TakePlan& plan, std::size_t record);
  void drain_deferred();
  bool deferred_ready() const;
  void settle_judges(const DeferredCheck& check);
  // Names of the level's steps whose `judges:` names `judged`, in declaration order.
  const std::vector<std::string>& judges_of(const SharedStepMap& level, std::string_view judged);

  // --- with-values (with_binding.cpp)
  WithBinding bind_with(const StepBuild& build, std::size_t frame, const NodeType& type);
  // What the setting's schema says of a value written for it, or none when it holds.
  std::optional<std::string> setting_refusal(const std::string& name, const JsonValue& schema, const JsonValue& written);
  void bind_with_entry(std::size_t frame, std::string_view path, const NodeType& type, const std::string& name,
                       const JsonValue& written, WithBinding& binding);
  void convert_with_value(const NodeType& type, const std::string& name, std::string_view where, Value value,
                          bool select_candidates, WithBinding& binding);
  Value port_value(Value value, std::string_view where);
  Value project_file_value(std::string_view path, std::string_view where);
  void complete_params(std::size_t frame, std::string_view path, const NodeType& type, WithBinding& binding);
  void bind_needs(const StepBuild& build, std::size_t frame, WithBinding& binding);

  // --- instances (node_build.cpp)
  void build_instance(const StepBuild& build, std::size_t frame, std::string_view path,
                      const std::shared_ptr<const NodeType>& type, const std::string& id, WithBinding binding);
  void register_instance(const StepBuild& build, const TakePlan& plan, std::size_t record, std::uint32_t take,
                         std::size_t take_frame, const std::string& id);
  void check_judge_type(const std::string& judge_id, std::string_view declared_path);

  // --- routes (route_binding.cpp)
  void bind_routes(const StepBuild& build, const NodeType& type, WithBinding& binding);
  void check_independence(const DeferredCheck& check);
  const BoundRoute& bound_route(const Route& entry);
  // Why the program cannot serve the route, asked once a route; none when it can or nobody is asked.
  const std::optional<std::string>& route_refusal(const Route& entry);
  PendingSet model_keys(const std::vector<std::string>& ids) const;

  // --- references (references.cpp)
  // The judging context comes from the referring frame.
  ExprResult make_reference(std::size_t referring_frame, std::size_t record);
  // With the given judging context, checked against the steps `scope_frame` sees.
  ExprResult reference_for(std::size_t scope_frame, std::size_t record, JudgingContext judging);
  ExprResult node_member(const NodeReference& node, std::string_view field);
  void remember_pending_outputs(const Value& outputs, const std::shared_ptr<const NodeSpec>& spec);
  ExprResult let_member(const LetReference& let, std::string_view field);
  Value add_reference(StepReference reference);

  // --- read records and binding sinks (read_records.cpp)
  void push_discarding_record();
  void push_collecting_record(std::string label);
  ReadRecord pop_record();
  void report_read(ReadReport report);
  void apply_report(std::size_t position, const ReadReport& report, std::optional<std::string_view> member);
  bool sink_gathers(const BindingSink& sink) const;

  // --- checkpoints of the graph (checkpoint.cpp)
  void open_checkpoint();
  void close_checkpoint();    // keeps what was made since
  void restore_checkpoint();  // back to where the graph stood, then closed
  Scope* scope_for_update(const std::string& id);
  void put_scope(Scope scope);

  // --- repeats (repeat.cpp) and their references (every.cpp)
  void expand_repeat(const StepBuild& build, std::size_t record);
  RepeatOutcome for_each_items(const StepBuild& build, Value list);
  // Whether `more` instances still fit the plan's bound; the first that do not refuse it at the step.
  bool plan_has_room(const StepBuild& build, std::size_t more);
  std::optional<std::uint32_t> repeat_max(std::size_t frame, const Step& step, std::string_view declared_path);
  void expand_matrix(const StepBuild& build, std::size_t record);
  void expand_items(const StepBuild& build, std::size_t record, std::vector<RepeatItem> items,
                    const PendingSet& reads, const MatrixAxes* matrix = nullptr);
  // `read_phase`: the latest phase of a pending repeat's items that the lists read (0 when none).
  void expand_pending_repeat(const StepBuild& build, std::size_t record, const std::vector<Value>& lists,
                             std::uint32_t read_phase);
  ExprResult every_of(std::size_t frame, const StepReference& reference);  // `.*` of a Repeat or an Every
  ExprResult every_member(std::size_t frame, const EveryReference& every, std::string_view field);
  ExprResult every_value(const EveryReference& every);  // the collection an Every stands for
  ExprResult repeat_index(std::size_t frame, const StepReference& reference, const Value& key);
  ExprResult repeat_pending_index(const RepeatReference& repeat, const Value& key);

  // --- groups (group.cpp) and display scopes (display_scope.cpp)
  ExprResult group_member(std::size_t frame, const StepReference& group, std::string_view field);
  ExprResult imported_outputs(const ImportedGroupReference& group);
  ExprResult regenerating_member(const RegeneratingGroupReference& group, std::string_view field);
  // Groups left to fail whose every take was rejected: the last instance of the last take, once run,
  // is failed, so the run fails as it does for a failed step.
  void fail_exhausted_groups();
  // A judged step whose rejection is final and whose rule is to fail: its last take fails, so the run
  // fails whatever reads the step.
  void fail_rejected_takes();
  void expand_inline_group(const StepBuild& build, std::size_t record, std::size_t frame, const std::string& path);
  void expand_group(const StepBuild& build, std::size_t record, std::size_t frame, const std::string& path,
                    const std::shared_ptr<const LoadedWorkflow>& workflow);
  void expand_regenerating_group(const StepBuild& build, std::size_t record, std::size_t frame,
                                 const std::string& path);
  bool imports_itself(std::size_t calling_frame, const std::string& file) const;
  // A group frame: a copy of `base` for the level of a group at `path` (declared at `declared`).
  FrameRecord group_frame_fields(std::size_t base, const std::string& path, const std::string& declared) const;
  Value regeneration_feedback(const Step& group, const std::string& path, const std::vector<std::uint32_t>& takes,
                              std::uint32_t take) const;
  void make_display_scope(std::size_t frame, const Step& step, std::string_view declared_path,
                          const LoadedWorkflow* source, std::vector<Binding> input_bindings);

  // --- judges (judge.cpp)
  std::uint32_t regeneration_max(std::size_t frame, const Regeneration& regeneration, std::string_view where_prefix);
  void take_wait_reasons(const std::vector<std::string>& ids);
  TakeVerdict take_verdict(std::string_view id) const;
  RejectionPolicy rejection_policy(std::string_view id) const;
  PickResult pick_take(std::size_t record, std::optional<std::uint32_t> explicit_take);
  // A judge check of the step still queued runs now, rolled back when it met a step still being made.
  void settle_queued_judges(std::size_t record);
  Value picked_take_number(std::size_t record, std::optional<std::uint32_t> explicit_take);
  TakeVerdict picked_take_verdict(std::size_t record, std::optional<std::uint32_t> explicit_take);
  std::optional<std::string> best_take(const std::vector<std::string>& ids, const KeepBest& best) const;
  std::optional<std::string> keep_best_take(const std::vector<std::string>& ids) const;
  Value pending_choice(const std::vector<std::string>& ids, std::string_view rule) const;

  // --- small helpers
  const FrameRecord& frame_at(std::size_t index) const { return frames_[index]; }
  // A result that anything but its own instance's state depends on: it counts as read.
  const KnownResult* known_result(std::string_view id) const;
  // The result that settles its own instance's state; while sampling it counts as read all the same.
  const KnownResult* own_result(std::string_view id) const;
  std::optional<std::uint32_t> recorded_take(std::string_view path) const;
  static bool is_select_type(const NodeType& type);

  ExpansionInputs inputs_;
  // Deques: a repeat of many items appends a frame and a record per item, and a vector's growth would
  // copy them all again and hold twice their room while it does.
  std::deque<FrameRecord> frames_;
  std::deque<StepRecord> steps_;
  struct StepKey {
    std::size_t frame;
    std::string name;
    friend bool operator==(const StepKey&, const StepKey&) = default;
  };
  struct StepKeyHash {
    std::size_t operator()(const StepKey& k) const noexcept {
      return std::hash<std::string_view>{}(k.name) * 31 + k.frame;
    }
  };
  std::unordered_map<StepKey, std::size_t, StepKeyHash> step_index_;
  std::vector<std::size_t> group_frames_;
  InstanceMap instances_;
  std::vector<PendingRepeat> pending_;
  std::vector<Problem> problems_;
  std::vector<PendingSet> result_read_sets_;
  // Beside each read set: the latest phase of the pending repeats whose items it read, which no
  // instance id stands for yet; and what the last `eval_recorded` gave.
  std::vector<std::uint32_t> pending_read_phases_;
  std::uint32_t last_pending_read_phase_ = 0;
  std::vector<ReadRecord> read_records_;
  std::vector<BindingSink> sinks_;
  NameMap<Scope> scopes_;
  NameMap<std::shared_ptr<const JsonValue>> workflow_documents_;
  NameMap<std::shared_ptr<const NodeType>> types_;
  std::unordered_map<std::size_t, ImportRecord> imports_;
  std::vector<std::size_t> entered_;
  std::vector<std::size_t> instantiating_;
  std::deque<DeferredCheck> deferred_;
  std::vector<ContextSnapshot> snapshots_;
  std::vector<Checkpoint> checkpoints_;
  std::vector<std::pair<std::size_t, Instance>> undo_;  // instances changed while a checkpoint is open
  std::vector<std::pair<std::size_t, std::string>> index_log_;  // step_index_ entries made meanwhile
  std::vector<std::pair<std::string, std::optional<Scope>>> scope_log_;  // scopes as they were
  std::optional<ErrorRecord> refusal_;
  // The bytes of text in the `with` values of the instances made, and whether the plan's bound was
  // crossed (then no further instance is made).
  std::uint64_t with_bytes_ = 0;
  bool plan_full_ = false;
  // While a take's `with:` is bound: the bytes of the entries bound so far, and the total a value being
  // built would have reached when it was refused for the bound (the step is then refused at once).
  bool binding_ = false;
  std::uint64_t binding_bytes_ = 0;
  std::optional<std::uint64_t> value_overflow_;
  std::optional<Problem> type_refusal_;
  std::uint32_t sampling_ = 0;
  mutable ResultReads results_read_;
  bool select_candidates_ = false;
  std::vector<StepReference> references_;
  // A reference that names a step (or a frame's steps or let) is made once, so that two lookups of one
  // step give equal Step values; keyed by what it stands for.
  std::unordered_map<std::string, std::size_t> naming_references_;
  std::vector<std::string> let_guard_;
  // The `let` values evaluated, by frame and name, with what their evaluation read, so that a value is
  // evaluated once per frame however often it is named (a chain of values that each name the one before
  // twice would otherwise take time exponential in its length). A value made before the state a step
  // read sees last changed (an instance made or updated, a checkpoint restored) is evaluated again; the
  // oldest go first once the values kept pass their bound.
  struct LetValue {
    Value value;
    std::vector<ReadReport> reports;
    PendingSet result_reads;
    std::uint32_t pending_phase = 0;
    std::uint64_t bytes = 0;
  };
  std::unordered_map<std::string, LetValue> let_values_;
  std::deque<std::string> let_order_;
  std::uint64_t let_bytes_ = 0;
  std::uint64_t let_values_epoch_ = 0;
  std::uint64_t state_epoch_ = 0;
  void state_changed() { ++state_epoch_; }
  void keep_let_value(std::string key, LetValue value);
  // Hands on what a kept value's evaluation read, its reports too when `reports` (a fresh evaluation's
  // reports are handed on by its own frame).
  void replay_let_reads(const LetValue& value, bool reports);
  std::unordered_map<const WorkflowDocument*, ValueObject> tables_;  // each workflow's, made once
  // Each setting's schema compiled at its first literal value; none when it does not compile.
  std::unordered_map<const JsonValue*, std::optional<JsonSchema>> setting_schemas_;
  // The `.outputs` still to come of an instance, by the pending value's digest: its type names them.
  std::unordered_map<std::string, std::shared_ptr<const NodeSpec>> pending_outputs_;
  TemplateCache templates_;
  std::unordered_map<const Route*, BoundRoute> route_cache_;
  std::unordered_map<const Route*, std::optional<std::string>> route_refusals_;
  std::unordered_map<const WorkflowDocument*, Result<JsonValue>> input_schemas_;  // imported workflows'

  struct JudgeIndex {
    std::unordered_map<std::string, std::vector<std::string>> by_judged;
  };
  std::unordered_map<const StepMap*, JudgeIndex> judge_indexes_;
};

}  // namespace zu::core
