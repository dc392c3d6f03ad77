// Connects the reference MCP SDK's stdio client to the built bridge, with the fake editor
// listening at the bridge's default socket, and checks what an assistant would see.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { once } from "node:events";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [bridge, fakeEditor, bundleId] = process.argv.slice(2);
const notRunning = "Trevik for Mac isn't running. Ask the user to open it, then try again.";

const home = mkdtempSync(join(tmpdir(), "mcpsdk"));
const folder = join(home, "Library", "Application Support", bundleId);
mkdirSync(folder, { recursive: true });

async function startEditor() {
  const editor = spawn(fakeEditor, ["--socket", join(folder, "agent.sock"),
                                    "--hosted", join(folder, "hosted-tools.json")],
                       { stdio: ["ignore", "pipe", "inherit"] });
  const [ready] = await once(editor.stdout, "data");
  assert.equal(ready.toString().trim(), "ready");
  return editor;
}

function text(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
}

const editor = await startEditor();
const client = new Client({ name: "velmora-conformance", version: "1.0.0" });
const transport = new StdioClientTransport({
  command: bridge, args: ["mcp"], env: { HOME: home, PATH: process.env.PATH ?? "" },
  stderr: "inherit",
});
let failed = false;
try {
  await client.connect(transport);
  assert.deepEqual(client.getServerVersion(), { name: "trevik-mac-debug", version: "0.1.0" });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  assert.match(client.getInstructions(), /^Trevik for Mac, live\./);
  await client.ping();

  const { tools } = await client.listTools();
  assert.equal(tools.length, 36);
  assert.equal(tools[0].name, "vantric_get_outline");
  assert.equal(tools[34].name, "get_tool_manual");
  assert.equal(tools[35].name, "generate_image");
  assert.deepEqual(tools[35].inputSchema.required, ["prompt"]);
  console.log(`listed ${tools.length} tools`);

  const manual = await client.callTool({ name: "get_tool_manual", arguments: { name: "timeline_undo" } });
  assert.equal(manual.isError, false);
  assert.match(text(manual), /^timeline_undo steps back once/);

  const relayed = await client.callTool({ name: "timeline_get_frame", arguments: { time: 2.5 } });
  assert.equal(relayed.isError, false);
  assert.equal(text(relayed), 'editor ran timeline_get_frame {"time":2.5}');
  console.log("called timeline_get_frame through the fake editor");

  editor.kill("SIGTERM");
  await once(editor, "exit");
  const down = await client.callTool({ name: "vantric_edit", arguments: { ops: [], label: "x" } });
  assert.equal(down.isError, true);
  assert.equal(text(down), notRunning);
  console.log("an absent editor answers with the not-running tool error");
} catch (error) {
  failed = true;
  console.error(error);
} finally {
  await client.close();
  if (editor.exitCode === null) editor.kill("SIGTERM");
  rmSync(home, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
