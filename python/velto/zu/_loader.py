"""Imports project modules by path and records which project files each one rests on."""

import builtins
import importlib.machinery
import importlib.util
import keyword
import os
import sys
import sysconfig
import threading
import traceback


class LoadError(Exception):
    """A module, attribute or function could not be loaded; the text is for the user."""


def is_relative_path(text):
    """The protocol's relative path form: segments joined by /, none empty, . or .., no backslash."""
    if not isinstance(text, str) or not text or "\\" in text or "\0" in text:
        return False
    return all(seg not in ("", ".", "..") for seg in text.split("/"))


def _exception_text(exc):
    text = str(exc)
    name = type(exc).__name__
    if isinstance(exc, SyntaxError) and exc.lineno:
        return f"{name}: {exc.msg} (line {exc.lineno})"
    return f"{name}: {text}" if text else name


class ProjectLoader:
    """Loads the project's Python files under their dotted names, once per process."""

    def __init__(self, root, sources):
        self.root = os.path.abspath(root)
        self.sources = list(sources)
        self._lock = threading.RLock()
        self._deps = {}          # module name -> names of the modules it imported
        self._labels = {}        # file -> closure label, or None for a file outside the project
        self._source_parents = None
        self._excluded = None
        self._installed = False

    # Import tracking. The wrapper sees every import statement, also those of modules that
    # are already loaded, so a module described second still names the files it rests on.
    def _install_tracking(self):
        if self._installed:
            return
        self._installed = True
        original = builtins.__import__
        deps = self._deps

        def tracking_import(name, globals=None, locals=None, fromlist=(), level=0):
            module = original(name, globals, locals, fromlist, level)
            try:
                importer = globals.get("__name__") if globals else None
                if importer and self._label_of_module(sys.modules.get(importer)) is not None:
                    target = name
                    if level:
                        package = globals.get("__package__") or importer.rpartition(".")[0]
                        target = importlib.util.resolve_name("." * level + name, package)
                    found = deps.setdefault(importer, set())
                    parts = target.split(".") if target else []
                    for i in range(1, len(parts) + 1):
                        found.add(".".join(parts[:i]))
                    for item in fromlist or ():
                        if item != "*" and f"{target}.{item}" in sys.modules:
                            found.add(f"{target}.{item}")
            except Exception:
                pass
            return module

        builtins.__import__ = tracking_import

    def _exclusions(self):
        if self._excluded is None:
            paths = {sys.prefix, sys.base_prefix, sys.exec_prefix}
            for key in ("stdlib", "platstdlib", "purelib", "platlib"):
                try:
                    paths.add(sysconfig.get_paths()[key])
                except KeyError:
                    pass
            paths.add(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))  # velto itself
            self._excluded = [os.path.abspath(p) + os.sep for p in paths if p]
        return self._excluded

    def _source_package_parents(self):
        if self._source_parents is None:
            parents = []
            for name in self.sources:
                try:
                    spec = importlib.util.find_spec(name)
                except Exception:
                    spec = None
                if spec is None:
                    continue
                if spec.submodule_search_locations:
                    for location in spec.submodule_search_locations:
                        folder = os.path.abspath(location)
                        parents.append((folder + os.sep, os.path.dirname(folder)))
                elif spec.origin and os.path.isfile(spec.origin):
                    origin = os.path.abspath(spec.origin)
                    parents.append((origin, os.path.dirname(origin)))
            self._source_parents = parents
        return self._source_parents

    def label_of(self, path):
        """The closure label of a file: relative to a source package's parent or to the root."""
        path = os.path.abspath(path)
        if path in self._labels:
            return self._labels[path]
        label = None
        for prefix, parent in self._source_package_parents():
            if path == prefix or path.startswith(prefix):
                label = os.path.relpath(path, parent).replace(os.sep, "/")
                break
        if label is None and path.startswith(self.root + os.sep):
            if not any(path.startswith(p) for p in self._exclusions()) and "/__pycache__/" not in path:
                rel = os.path.relpath(path, self.root).replace(os.sep, "/")
                if not rel.startswith(".venv/"):
                    label = rel
        if label is not None and not is_relative_path(label):
            label = None
        self._labels[path] = label
        return label

    def _label_of_module(self, module):
        path = getattr(module, "__file__", None) if module is not None else None
        return self.label_of(path) if path else None

    def closure(self, module):
        """The project files a module's definitions rest on, the module's own file first."""
        seen, order, stack = set(), [], [module.__name__]
        while stack:
            name = stack.pop()
            if name in seen:
                continue
            seen.add(name)
            mod = sys.modules.get(name)
            label = self._label_of_module(mod)
            if label is None:
                continue
            order.append((label, os.path.abspath(mod.__file__)))
            stack.extend(sorted(self._deps.get(name, ()), reverse=True))
        first, rest = order[:1], sorted(set(order[1:]) - set(order[:1]))
        entries, labels = [], set()
        for label, path in first + rest:
            if label not in labels:
                labels.add(label)
                entries.append({"label": label, "path": path})
        return entries

    def load(self, rel):
        """The module of a project file given relative to the root; raises LoadError."""
        if not is_relative_path(rel):
            raise LoadError(f"{rel} is not a path relative to the project root")
        if not rel.endswith(".py"):
            raise LoadError(f"{rel} is not a Python file")
        full = os.path.join(self.root, *rel.split("/"))
        if not os.path.isfile(full):
            raise LoadError(f"{rel}: no such file")
        with self._lock:
            self._install_tracking()
            parts = rel[:-3].split("/")
            is_package = parts[-1] == "__init__"
            if is_package:
                parts = parts[:-1]
            natural = bool(parts) and all(p.isidentifier() and not keyword.iskeyword(p) for p in parts)
            if natural:
                name = ".".join(parts)
                existing = sys.modules.get(name)
                if existing is not None and self._same_file(existing, full):
                    return existing
                if existing is None and self._ensure_parents(parts[:-1]):
                    return self._execute(name, full, rel, is_package)
            # A name that something outside the project already holds: load under a private one.
            private = "velto_zu_project." + ".".join(
                "".join(c if c.isalnum() else "_" for c in p) or "_" for p in (parts or ["__init__"]))
            existing = sys.modules.get(private)
            if existing is not None and self._same_file(existing, full):
                return existing
            if "velto_zu_project" not in sys.modules:
                self._namespace("velto_zu_project", self.root)
            return self._execute(private, full, rel, is_package, flat=True)

    @staticmethod
    def _same_file(module, full):
        path = getattr(module, "__file__", None)
        return path is not None and os.path.abspath(path) == os.path.abspath(full)

    def _namespace(self, name, folder):
        spec = importlib.machinery.ModuleSpec(name, None, is_package=True)
        spec.submodule_search_locations = [folder]
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        return module

    def _ensure_parents(self, parts):
        """Makes the project's folders the packages of a module; False when a name is taken."""
        for i in range(1, len(parts) + 1):
            name = ".".join(parts[:i])
            folder = os.path.join(self.root, *parts[:i])
            module = sys.modules.get(name)
            if module is not None:
                paths = [os.path.abspath(p) for p in getattr(module, "__path__", ()) or ()]
                if os.path.abspath(folder) not in paths:
                    return False
                continue
            init = os.path.join(folder, "__init__.py")
            if os.path.isfile(init):
                self._execute(name, init, os.path.relpath(init, self.root).replace(os.sep, "/"), True)
            else:
                module = self._namespace(name, folder)
                if i > 1:
                    setattr(sys.modules[".".join(parts[:i - 1])], parts[i - 1], module)
        return True

    def _execute(self, name, full, rel, is_package, flat=False):
        locations = [os.path.dirname(full)] if is_package else None
        spec = importlib.util.spec_from_file_location(name, full, submodule_search_locations=locations)
        module = importlib.util.module_from_spec(spec)
        parent, _, child = name.rpartition(".")
        sys.modules[name] = module
        if parent and not flat:
            self._deps.setdefault(name, set()).add(parent)
        try:
            spec.loader.exec_module(module)
        except (Exception, SystemExit) as exc:
            sys.modules.pop(name, None)
            traceback.print_exc(file=sys.stderr)
            raise LoadError(f"cannot import {rel}: {_exception_text(exc)}") from None
        if parent and parent in sys.modules:
            setattr(sys.modules[parent], child, module)
        return module


def load_file_function(path, function, module_name):
    """A function of a Python file outside the project's packages (stand-ins); raises LoadError."""
    if not os.path.isfile(path):
        raise LoadError(f"{path}: no such file")
    spec = importlib.util.spec_from_file_location(module_name, path)
    if spec is None:
        raise LoadError(f"{path} is not a Python file")
    module = importlib.util.module_from_spec(spec)
    sys.modules[module_name] = module
    try:
        spec.loader.exec_module(module)
    except (Exception, SystemExit) as exc:
        sys.modules.pop(module_name, None)
        traceback.print_exc(file=sys.stderr)
        raise LoadError(f"cannot import {path}: {_exception_text(exc)}") from None
    fn = getattr(module, function, None)
    if fn is None:
        raise LoadError(f"{path} has no function {function}")
    if not callable(fn):
        raise LoadError(f"{path}: {function} is not a function")
    return fn
