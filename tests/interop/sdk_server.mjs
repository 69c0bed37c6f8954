// A skill server written with the official TypeScript SDK's server package
// (2.x), for the host's interop test: its tools return structured content
// under an output schema, an image, and an error result, so the test sees
// whole results reach the front-end. Started as `node sdk_server.mjs` from
// the folder the npm packages are installed in.
import { McpServer } from '@modelcontextprotocol/server';
import { StdioServerTransport } from '@modelcontextprotocol/server/stdio';
import { z } from 'zod';

// A 1x1 PNG.
const PIXEL_PNG =
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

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

server.registerTool(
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

await server.connect(new StdioServerTransport());
