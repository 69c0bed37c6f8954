// A skill server written with the official TypeScript SDK's server package
// (2.x), for the host's interop tests. Its tools return structured content
// under an output schema, an image, and an error result, so a test sees
// whole results reach the front-end. Started as
// `node sdk_server.mjs [both-eras] [reshape]` from the folder the npm
// packages are installed in:
// - with `reshape` it has a fourth tool, `reshape`, that changes the tool
//   list while the server runs (adds `echo`, removes `picture`), so the SDK
//   tells the client the list changed;
// - without `both-eras` the server is wired to a stdio transport by hand
//   (`McpServer.connect`), which serves the `initialize` handshake only: it
//   answers `server/discover` with -32601;
// - with `both-eras` it is served by the SDK's `serveStdio`, which picks the
//   era from the client's first message: `initialize` gets the legacy era,
//   `server/discover` (and requests carrying the protocol version in
//   `_meta`) the 2026-07-28 era.
import { McpServer } from '@modelcontextprotocol/server';
import { StdioServerTransport, serveStdio } from '@modelcontextprotocol/server/stdio';
import { z } from 'zod';

// A 1x1 PNG.
const PIXEL_PNG =
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

function makeServer() {
  const server = new McpServer({ name: 'tallowfen-interop-sdk-server', version: '1.0.0' });

  server.registerTool(
    'measure',
    {
      title: 'Measure a text',
      description: 'The length of a text and the text in capitals',
      inputSchema: z.object({ text: z.string() }),
      outputSchema: z.object({ length: z.number(), upper: z.string() }),
      annotations: { readOnlyHint: true },
    },
    async ({ text }) => {
      const output = { length: text.length, upper: text.toUpperCase() };
      return { content: [{ type: 'text', text: JSON.stringify(output) }], structuredContent: output };
    },
  );

  const picture = server.registerTool(
    'picture',
    { description: 'A caption and a one-pixel picture', inputSchema: z.object({}) },
    async () => ({
      content: [
        { type: 'text', text: 'a picture' },
        { type: 'image', data: PIXEL_PNG, mimeType: 'image/png' },
      ],
    }),
  );

  server.registerTool(
    'refuse',
    { description: 'Always fails, saying why', inputSchema: z.object({ reason: z.string() }) },
    async ({ reason }) => ({ content: [{ type: 'text', text: `refused: ${reason}` }], isError: true }),
  );

  // Registering and removing a tool of a connected server makes the SDK
  // send notifications/tools/list_changed (in the 2026-07-28 era, to the
  // client's open subscriptions/listen).
  if (!process.argv.includes('reshape')) return server;
  let reshaped = false;
  server.registerTool(
    'reshape',
    { description: 'Adds the tool echo and removes the tool picture', inputSchema: z.object({}) },
    async () => {
      if (!reshaped) {
        reshaped = true;
        server.registerTool(
          'echo',
          { description: 'Says the text back', inputSchema: z.object({ text: z.string() }) },
          async ({ text }) => ({ content: [{ type: 'text', text }] }),
        );
        picture.remove();
      }
      return { content: [{ type: 'text', text: 'reshaped' }] };
    },
  );
  return server;
}

if (process.argv.includes('both-eras')) {
  serveStdio(makeServer);
} else {
  await makeServer().connect(new StdioServerTransport());
}
