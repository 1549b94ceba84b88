"""The file bodies of the built-in catalog: JSON merging, packaging and copying."""

import json
import os

from velto._api import File, NodeFailure, Output, Result
from velto.zu._wire import JsonError, parse_strict


def _kind_word(value):
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, (int, float)):
        return "a number"
    if isinstance(value, str):
        return "text"
    if isinstance(value, list):
        return "a list"
    if isinstance(value, dict):
        return "an object"
    if isinstance(value, File):
        return "a file"
    return type(value).__name__


def _quoted(text):
    return json.dumps(text, ensure_ascii=False)


def write_whole(path, write):
    """A file written whole beside its place by `write` (given the partial path), then renamed into it.
    When the disk is full nothing half-written stays, and the failure names the file."""
    partial = path.with_name("." + path.name + ".partial")
    try:
        write(partial)
        os.replace(partial, path)
    except OSError as e:
        partial.unlink(missing_ok=True)
        e.filename = e.filename or str(path)
        raise


def _write_whole(path, text):
    write_whole(path, lambda partial: partial.write_text(text, encoding="utf-8"))


# The most bytes of a document that is parsed whole, as the engine holds every document it parses.
_MAX_DOCUMENT_BYTES = 16 << 20


def _document_bytes(document):
    """The document's bytes, refused past the bound before they are read: a file of gigabytes must not
    fill the host's memory."""
    with document.open() as f:
        if os.fstat(f.fileno()).st_size > _MAX_DOCUMENT_BYTES:
            raise _TooLarge()
        data = f.read(_MAX_DOCUMENT_BYTES + 1)
    if len(data) > _MAX_DOCUMENT_BYTES:
        raise _TooLarge()
    return data


class _TooLarge(Exception):
    pass


def json_merge(ctx, documents):
    if documents is None:
        raise NodeFailure("input documents is missing")
    if isinstance(documents, File):
        documents = [documents]
    if not isinstance(documents, list):
        raise NodeFailure("input documents is a list of JSON files")
    merged = {}
    for index, document in enumerate(documents):
        label = f"documents[{index}]"
        try:
            value = parse_strict(_document_bytes(document))
        except _TooLarge:
            raise NodeFailure(f"input {label} ({document.name}) is larger than 16 MiB") from None
        except (OSError, JsonError) as e:
            raise NodeFailure(f"input {label} ({document.name}) is not JSON: {e}") from None
        if not isinstance(value, dict):
            raise NodeFailure(f"input {label} ({document.name}) is {_kind_word(value)}, not a JSON object")
        merged.update(value)
    target = ctx.path("merged.json")
    _write_whole(target, json.dumps(merged, ensure_ascii=False, indent=2) + "\n")
    return {"json": Output(target, "json")}


def files_copy(ctx, file):
    if file is None:
        raise NodeFailure("input file is missing")
    if not isinstance(file, File):
        raise NodeFailure("input file is one file")
    return {"file": file}


def _is_inside(destination):
    return (isinstance(destination, str) and destination and "\\" not in destination and "\0" not in destination
            and all(seg not in ("", ".", "..") for seg in destination.split("/")))


def _sanitize_name(text):
    kept = "".join(c if (c.isascii() and c.isalnum()) or c in "-._" else "_" for c in text).strip("_")
    return kept or "step"


def safe_key(key):
    """A collection key made safe as a relative path: empty, . and .. segments become _."""
    return "/".join("_" if seg in ("", ".", "..") else _sanitize_name(seg) for seg in key.split("/"))


def _entry(file):
    return {"digest": file.digest, "kind": file.kind, "bytes": file.size}


def _manifest_value(value):
    if isinstance(value, File):
        return _entry(value)
    if isinstance(value, dict):
        return {k: _manifest_value(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_manifest_value(v) for v in value]
    return value


def package(ctx, files, manifest):
    from velto.zu._yaml import dump_yaml
    if not isinstance(files, dict):
        raise NodeFailure(f"param files is an object of destination paths to files, not {_kind_word(files)}")
    if manifest is None:
        manifest = {}
    if not isinstance(manifest, dict):
        raise NodeFailure(f"param manifest is an object, not {_kind_word(manifest)}")
    if "files" in manifest:
        raise NodeFailure("param manifest: files is the package's own member, listing what it holds")
    laid = {}

    def place(destination, file, where):
        if destination in laid:
            raise NodeFailure(f"param files: {where} lays a second file at {destination}")
        laid[destination] = file

    for destination, value in files.items():
        where = f"files[{_quoted(destination)}]"
        if not _is_inside(destination):
            raise NodeFailure(f"param {where}: a destination is a relative path inside the package "
                              "(no leading /, no empty, . or .. segment, no backslash)")
        if "{key}" in destination:
            if value is None:
                continue  # a missing collection leaves its files out
            if not isinstance(value, dict):
                raise NodeFailure(f"param {where} names {{key}}, so it takes a keyed collection, "
                                  f"not {_kind_word(value)}")
            for key, item in value.items():
                if item is None:
                    continue
                if not isinstance(item, File):
                    raise NodeFailure(f"param {where}[{_quoted(key)}] is {_kind_word(item)}, not a file")
                place(destination.replace("{key}", safe_key(key)), item, f"{where}[{_quoted(key)}]")
        elif value is None:
            continue  # a step that did not run leaves its file out
        elif isinstance(value, File):
            place(destination, value, where)
        else:
            if isinstance(value, str) and value.startswith(("./", "../")):
                # A path in a setting stays text; only input ports read project files.
                raise NodeFailure(f"param {where} takes one file, not the text {_quoted(value)}: pass a project "
                                  "file through a step first, such as zu/files.copy@1")
            raise NodeFailure(f"param {where} takes one file, not {_kind_word(value)}")
    document = dict(_manifest_value(manifest))
    document["files"] = {destination: _entry(file) for destination, file in laid.items()}
    target = ctx.path("manifest.yaml")
    _write_whole(target, dump_yaml(document))
    return Result({"files": dict(laid), "manifest": Output(target, "text/yaml")},
                  facts={"file_count": len(laid)})
