// Pages of two origins in headless chromium call the bridge's "/open" with
// fetch(), as the platform's web application does: a JSON POST, so the
// browser first sends its CORS and private-network preflight.
// A third page is really served, from 127.0.0.1, under a name of its own
// that the browser resolves to this computer: 127.0.0.1.localhost.
//   node open_from_page.mjs PORT PLATFORM_URL UI_FOLDER [URL...]
// With PORT "-" no page calls anything.
// Prints one JSON object: the outcome of each page's call, and for each URL
// given the host the browser read in it (null when it refused the URL).
// playwright-core comes from the front end's packages in UI_FOLDER.
import { createRequire } from 'node:module';
import http from 'node:http';

const [port, platformUrl, uiFolder, ...urls] = process.argv.slice(2);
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
  const calls = port !== '-';
  const allowed = calls ? await call('https://app.kestro.example') : null;
  const refused = calls ? await call('https://evil.example') : null;

  const site = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(page_html);
  });
  await new Promise((resolve) => site.listen(0, '127.0.0.1', resolve));
  const named = calls ? await call(`http://127.0.0.1.localhost:${site.address().port}`) : null;
  site.close();

  // Every page is made up here: the browser reads its address and goes nowhere.
  const reader = await browser.newContext();
  await reader.route('**/*', (route) => route.fulfill({ status: 200, contentType: 'text/html', body: page_html }));
  const hosts = {};
  for (const url of urls) {
    const page = await reader.newPage();
    try {
      await page.goto(url);
      hosts[url] = new URL(page.url()).hostname;
    } catch {
      hosts[url] = null;
    }
    await page.close();
  }
  console.log(JSON.stringify({ allowed, refused, named, hosts }));
} finally {
  await browser.close();
}
