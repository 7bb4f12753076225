// Plays the user of the browser login: opens the authorization URL in
// headless Chromium (Debian's, driven by Playwright), presses "Allow" when
// the consent page shows, and waits until the redirect has reached the
// loopback listener. Prints one JSON line with what the last page said.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

async function main() {
  const url = process.argv[2];
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qmk-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.QMK_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    // This machine's network is closed: background traffic only fails.
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
    timeout: 60000,
  });
  try {
    const page = context.pages()[0] || await context.newPage();
    await page.goto(url, { timeout: 60000 });
    if (await page.$('#allow')) {
      await Promise.all([
        page.waitForURL(/^http:\/\/localhost:\d+\/?\?/, { timeout: 60000 }),
        page.click('#allow'),
      ]);
    }
    await page.waitForSelector('h1', { timeout: 60000 });
    const heading = await page.textContent('h1');
    console.log(JSON.stringify({ ok: true, url: page.url(), heading }));
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.log(JSON.stringify({ ok: false, error: String(e) }));
  process.exit(1);
});
