"""Media kinds from file names, as the engine names them."""

_BY_EXTENSION = {
    ".png": "image/png", ".jpg": "image/jpeg", ".jpeg": "image/jpeg", ".webp": "image/webp",
    ".gif": "image/gif", ".md": "text/markdown", ".txt": "text/plain", ".json": "json",
    ".yaml": "text/yaml", ".yml": "text/yaml", ".toml": "text/toml", ".html": "text/html",
    ".wav": "audio/wav", ".mp3": "audio/mpeg", ".ogg": "audio/ogg", ".mp4": "video/mp4",
    ".webm": "video/webm", ".mkv": "video/x-matroska", ".glb": "model/gltf-binary",
    ".gltf": "model/gltf+json", ".fbx": "model/fbx", ".zip": "file/zip",
}


def media_type_for_path(path):
    name = str(path).rsplit("/", 1)[-1]
    dot = name.rfind(".")
    return _BY_EXTENSION.get(name[dot:].lower(), "file") if dot >= 0 else "file"
