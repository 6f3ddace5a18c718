// Drives the program's MCP endpoint with the official SDK client, as an AI client would.
// Usage: node client.mjs <endpoint URL> <sse|streamable> <card front>
// Prints one JSON object with what it saw; exits non-zero with the reason on any failure.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { SSEClientTransport } from "@modelcontextprotocol/sdk/client/sse.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, kind, front] = process.argv.slice(2);
if (!url || !["sse", "streamable"].includes(kind) || !front) {
  console.error("usage: node client.mjs <url> <sse|streamable> <front>");
  process.exit(2);
}

const endpoint = new URL(url);
const transport = kind === "sse" ? new SSEClientTransport(endpoint) : new StreamableHTTPClientTransport(endpoint);
const client = new Client({ name: "quibbet-test-client", version: "1.0.0" });

// The tool's result object, decoded from its one text part.
async function call(name, args) {
  const result = await client.callTool({ name, arguments: args });
  if (result.isError || result.content?.length !== 1 || result.content[0].type !== "text") {
    throw new Error(`${name} answered ${JSON.stringify(result)}`);
  }
  return JSON.parse(result.content[0].text);
}

const seen = {};
try {
  await client.connect(transport);
  seen.server = client.getServerVersion();

  const { tools } = await client.listTools();
  seen.tools = tools.map((tool) => ({
    name: tool.name,
    required: "required" in tool.inputSchema ? tool.inputSchema.required : null,
  }));

  const created = await call("cards_new", { front, back: "first back", group: "MCP" });
  seen.created = created;
  const found = await call("cards_search", { query: front, group: "MCP", limit: 10 });
  seen.foundIds = found.cards.map((card) => card.id);
  seen.edited = await call("cards_edit", { id: created.id, back: "edited back" });

  seen.ping = await client.ping();

  try {
    await client.callTool({ name: "no_such_tool", arguments: {} });
    seen.unknownTool = { code: null };
  } catch (error) {
    seen.unknownTool = { code: error.code ?? null, message: error.message };
  }

  await client.close();
  console.log(JSON.stringify(seen));
} catch (error) {
  console.error(`${kind}: ${error?.stack ?? error}`);
  console.log(JSON.stringify(seen));
  process.exit(1);
}
