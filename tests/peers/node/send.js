#!/usr/bin/env node
// Sends files over the line on fds 0 and 1 with one of the npm ZMODEM libraries, as a peer for
// KSZ's receiver: send.js zmodemjs|zmodem2 FILE...  Exit status 0 once the library says the
// session ended, 1 on an error, 2 on a time-out of 300 s.
"use strict";
const fs = require("fs");
const path = require("path");

const [lib, ...files] = process.argv.slice(2);
const out = (bytes) => process.stdout.write(Buffer.from(bytes));
const fail = (why) => {
    process.stderr.write("send.js: " + why + "\n");
    process.exit(1);
};
setTimeout(() => {
    process.stderr.write("send.js: timed out\n");
    process.exit(2);
}, 300000).unref();
process.stdin.on("end", () => fail("the line closed"));
process.on("uncaughtException", (e) => fail(String(e && e.stack ? e.stack : e)));
process.on("unhandledRejection", (e) => fail(String(e && e.stack ? e.stack : e)));

function viaZmodemJs() {
    const Zmodem = require("zmodem.js");
    const sentry = new Zmodem.Sentry({
        to_terminal() {},
        sender: out,
        on_retract() {},
        on_detect(detection) {
            const session = detection.confirm();
            if (session.type !== "send") fail("the other side wants to send");
            session.on("session_end", () => process.stdout.end(() => process.exit(0)));
            (async () => {
                for (const f of files) {
                    const data = fs.readFileSync(f);
                    const st = fs.statSync(f);
                    const xfer = await session.send_offer({
                        name: path.basename(f),
                        size: data.length,
                        mtime: new Date(st.mtimeMs),
                        files_remaining: files.length,
                    });
                    if (!xfer) continue; // skipped
                    for (let at = 0; at < data.length; at += 65536)
                        xfer.send(data.subarray(at, Math.min(data.length, at + 65536)));
                    await xfer.end();
                }
                await session.close();
            })().catch((e) => fail(String(e)));
        },
    });
    process.stdin.on("data", (d) => sentry.consume(Array.from(d)));
}

function viaZmodem2() {
    const { Sender, SenderEvent } = require("zmodem2");
    const sender = new Sender(true);
    let index = 0;
    let data = fs.readFileSync(files[0]);
    sender.startFile(path.basename(files[0]), data.length);
    const pump = () => {
        for (;;) {
            const bytes = sender.drainOutgoing();
            if (bytes.length) out(bytes);
            const req = sender.pollFile();
            if (req) {
                sender.feedFile(data.subarray(req.offset, Math.min(data.length, req.offset + req.len)));
                continue;
            }
            const ev = sender.pollEvent();
            if (ev === SenderEvent.FileComplete) {
                if (++index < files.length) {
                    data = fs.readFileSync(files[index]);
                    sender.startFile(path.basename(files[index]), data.length);
                } else {
                    sender.finishSession();
                }
                continue;
            }
            if (ev === SenderEvent.SessionComplete) {
                process.stdout.end(() => process.exit(0));
                return;
            }
            if (!bytes.length) return;
        }
    };
    process.stdin.on("data", (d) => {
        let input = new Uint8Array(d);
        while (input.length) {
            const n = sender.feedIncoming(input);
            pump();
            if (n <= 0) break;
            input = input.subarray(n);
        }
        pump();
    });
    pump();
}

if (lib === "zmodemjs") viaZmodemJs();
else if (lib === "zmodem2") viaZmodem2();
else fail("usage: send.js zmodemjs|zmodem2 FILE...");
