"""The ZU side of velto: the node host and the built-in bodies it carries."""
