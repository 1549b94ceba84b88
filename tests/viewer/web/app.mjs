// Loads the viewer script exactly as the build joined and embedded it.
import { pathToFileURL } from "node:url";

const script = process.env.ZU_WEB_SCRIPT;
if (!script) throw new Error("ZU_WEB_SCRIPT names the joined viewer script");
export const app = await import(pathToFileURL(script).href);
