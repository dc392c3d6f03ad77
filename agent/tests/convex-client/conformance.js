// The published client subscribes to a query, sees a pushed update, and gets a mutation's result.
const { ConvexClient } = require("convex/browser");
const WebSocket = require("ws");

const url = process.argv[2];
const client = new ConvexClient(url, { webSocketConstructor: WebSocket, skipConvexDeploymentUrlCheck: true });
const seen = [];
const timer = setTimeout(() => {
  console.error("timed out; saw " + JSON.stringify(seen));
  process.exit(1);
}, 20000);

client.onUpdate("messages:list", {}, async (value) => {
  seen.push(value);
  if (seen.length === 1) {
    if (JSON.stringify(value) !== JSON.stringify(["hello"])) throw new Error("first value " + JSON.stringify(value));
    const count = await client.mutation("messages:send", { body: "from node" });
    if (count !== 2) {
      console.error("mutation returned " + JSON.stringify(count));
      process.exit(1);
    }
  } else if (JSON.stringify(value) === JSON.stringify(["hello", "from node"])) {
    clearTimeout(timer);
    await client.close();
    console.log("ok");
    process.exit(0);
  }
});
