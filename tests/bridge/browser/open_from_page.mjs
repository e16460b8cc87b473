// Pages of two origins in headless chromium call the bridge's "/open" with
// fetch(), as the platform's web application does: a JSON POST, so the
// browser first sends its CORS and private-network preflight.
//   node open_from_page.mjs PORT PLATFORM_URL UI_FOLDER
// Prints one JSON object: the outcome of each page's call. playwright-core
// comes from the front end's packages in UI_FOLDER.
import { createRequire } from 'node:module';

const [port, platformUrl, uiFolder] = process.argv.slice(2);
const { chromium } = createRequire(`${uiFolder}/package.json`)('playwright-core');
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium' });
try {
  const context = await browser.newContext();
  // Loopback requests from a public page need the user's consent in this
  // browser; the test stands in for the user who gave it.
  try {
    await context.grantPermissions(['local-network-access']);
  } catch {
    // an older browser has no such permission and asks nobody
  }
  const page_html = '<!doctype html><title>platform</title><p>platform page</p>';
  for (const origin of ['https://app.kestro.example', 'https://evil.example']) {
    await context.route(`${origin}/**`, (route) =>
      route.fulfill({ status: 200, contentType: 'text/html', body: page_html }),
    );
  }
  const call = async (origin) => {
    const page = await context.newPage();
    await page.goto(`${origin}/files/42`);
    const outcome = await page.evaluate(
      async ({ port, platformUrl }) => {
        try {
          const r = await fetch(`http://127.0.0.1:${port}/open`, {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ fileId: '42', platformUrl, folderId: '7' }),
          });
          return { status: r.status, body: await r.json() };
        } catch (e) {
          return { error: String(e) };
        }
      },
      { port, platformUrl },
    );
    await page.close();
    return outcome;
  };
  const allowed = await call('https://app.kestro.example');
  const refused = await call('https://evil.example');
  console.log(JSON.stringify({ allowed, refused }));
} finally {
  await browser.close();
}
