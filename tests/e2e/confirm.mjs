// Opens the local service's outbox in headless Chromium, finds the confirmation e-mail sent to
// the given address and clicks its confirmation link, as the user would in a mail client.
// Usage: node confirm.mjs OUTBOX_URL EMAIL SHOT_DIR
import { chromium } from 'playwright-core';

const [outboxUrl, email, shotDir] = process.argv.slice(2);
if (!outboxUrl || !email || !shotDir) {
    console.error('usage: node confirm.mjs OUTBOX_URL EMAIL SHOT_DIR');
    process.exit(2);
}

const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
try {
    // The service's certificate is made on its first start; the browser test does not install it.
    const context = await browser.newContext({ ignoreHTTPSErrors: true });
    const page = await context.newPage();
    await page.goto(outboxUrl);
    await page.screenshot({ path: `${shotDir}/outbox-before.png`, fullPage: true });

    // The newest e-mail to this address (the outbox lists the newest first); anybody else's
    // link would confirm the wrong registration, so there is no fallback.
    const mails = page.locator('article.mail').filter({
        has: page.locator('dd.to', { hasText: new RegExp(`^${email.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`) }),
    });
    const link = mails.first().locator('a.confirm-link');
    if ((await link.count()) === 0) throw new Error(`no confirmation e-mail to ${email} in the outbox`);
    await link.click();
    await page.waitForLoadState('load');
    await page.screenshot({ path: `${shotDir}/confirmed-page.png`, fullPage: true });
    console.log('confirmation page: ' + (await page.locator('body').innerText()).replace(/\s+/g, ' '));

    await page.goto(outboxUrl);
    await page.screenshot({ path: `${shotDir}/outbox-after.png`, fullPage: true });
} finally {
    await browser.close();
}
