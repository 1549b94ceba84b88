"""velto: the project's Python package for ZU node types, builders and stand-ins.

Node modules use `node` to declare node types; a body gets a `Context` and returns its outputs.
The node host that runs them is `velto.zu.host`.
"""

__version__ = "0.5.0"

from velto._api import (  # noqa: E402
    Answer, AgentResult, CallFailed, Cancelled, CapabilityAnswer, EngineError, File, NodeDefinition,
    NodeFailure, Output, Refused, Result, StandInCall, Tool, ToolError, ToolResult, node, tool,
)

__all__ = [
    "Answer", "AgentResult", "CallFailed", "Cancelled", "CapabilityAnswer", "EngineError", "File",
    "NodeDefinition", "NodeFailure", "Output", "Refused", "Result", "StandInCall", "Tool", "ToolError",
    "ToolResult", "node", "tool",
]
