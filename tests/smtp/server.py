#!/usr/bin/python3
"""Loopback SMTP server for the alert tests (Debian's aiosmtpd).

Listens on 127.0.0.1 at a free port, prints "PORT <n>" once it accepts
connections, and stores into --store:
  connections.log   one line per accepted connection
  auth.jsonl        one JSON object per AUTH attempt (mechanism, login, success)
  msg-<n>.json      one JSON object per message: envelope, greeting, login, the
                    raw data and the headers as a mail reader decodes them
  plain.log         every byte received in the clear
  tls.log           every byte received inside TLS, decrypted

--tls starttls offers STARTTLS (and AUTH only after it); --tls implicit speaks
TLS from the first byte. Both need --cert and --key (PEM files).
"""
import argparse
import asyncio
import email
import email.policy
import email.utils
import json
import os
import ssl
import sys
import warnings

from aiosmtpd.smtp import SMTP, AuthResult

warnings.simplefilter("ignore")


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--store", required=True)
    p.add_argument("--mechanisms", default="",
                   help="comma separated AUTH mechanisms to offer (LOGIN, PLAIN); empty: no AUTH")
    p.add_argument("--require-auth", action="store_true")
    p.add_argument("--user", default="monitor")
    p.add_argument("--password", default="s3cret")
    p.add_argument("--tls", choices=("none", "starttls", "implicit"), default="none")
    p.add_argument("--cert")
    p.add_argument("--key")
    return p.parse_args()


ARGS = parse_args()


def append_line(name, text):
    with open(os.path.join(ARGS.store, name), "a", encoding="utf-8") as f:
        f.write(text + "\n")


def addresses(msg, name):
    header = msg[name]
    if header is None:
        return None
    return [[a.display_name, a.addr_spec] for a in header.addresses]


class Handler:
    def __init__(self):
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        raw = envelope.content
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        date = msg["Date"]
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "ehlo": bool(session.extended_smtp),
            "host_name": session.host_name,
            "authenticated": bool(session.authenticated),
            "auth_login": session.auth_data.login.decode("utf-8", "replace")
            if session.authenticated and session.auth_data else None,
            "raw": raw.decode("utf-8", "replace"),
            "header_names": list(msg.keys()),
            "defects": [str(d) for d in msg.defects]
            + [str(d) for k, v in msg.items() for d in getattr(v, "defects", [])],
            "from": addresses(msg, "From"),
            "sender": addresses(msg, "Sender"),
            "to": addresses(msg, "To"),
            "subject": str(msg["Subject"]) if msg["Subject"] is not None else None,
            "x_mailer": str(msg["X-Mailer"]) if msg["X-Mailer"] is not None else None,
            "message_id": str(msg["Message-ID"]) if msg["Message-ID"] is not None else None,
            "date": date.datetime.isoformat() if date is not None and date.datetime else None,
            "body": msg.get_content() if not msg.is_multipart() else None,
        }
        self.count += 1
        path = os.path.join(ARGS.store, "msg-%d.json" % self.count)
        with open(path + ".tmp", "w", encoding="utf-8") as f:
            json.dump(record, f, ensure_ascii=False)
        os.replace(path + ".tmp", path)
        return "250 2.0.0 Message accepted"


def authenticator(server, session, envelope, mechanism, auth_data):
    login = auth_data.login.decode("utf-8", "replace")
    password = auth_data.password.decode("utf-8", "replace")
    ok = login == ARGS.user and password == ARGS.password
    append_line("auth.jsonl", json.dumps({"mechanism": mechanism, "login": login, "success": ok}))
    return AuthResult(success=ok, handled=False, auth_data=auth_data)


class RecordingSMTP(SMTP):
    def connection_made(self, transport):
        if self.transport is None:  # not the switch to TLS after STARTTLS
            append_line("connections.log", "connect")
        super().connection_made(transport)

    def data_received(self, data):
        # After STARTTLS the TLS layer holds the socket and hands us what it decrypted.
        secure = ARGS.tls == "implicit" or self._tls_protocol is not None
        with open(os.path.join(ARGS.store, "tls.log" if secure else "plain.log"), "ab") as f:
            f.write(data)
        super().data_received(data)


async def main():
    offered = [m for m in ARGS.mechanisms.upper().split(",") if m]
    handler = Handler()
    loop = asyncio.get_running_loop()
    context = None
    if ARGS.tls != "none":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(ARGS.cert, ARGS.key)

    def factory():
        return RecordingSMTP(
            handler,
            hostname="smtp.test",
            authenticator=authenticator,
            # Plain: AUTH offered in the clear when asked for. STARTTLS: AUTH only
            # once encrypted. Implicit TLS is encrypted throughout.
            auth_require_tls=not offered if ARGS.tls == "none" else ARGS.tls == "starttls",
            auth_required=ARGS.require_auth,
            auth_exclude_mechanism=[m for m in ("LOGIN", "PLAIN") if m not in offered],
            tls_context=context if ARGS.tls == "starttls" else None,
            loop=loop,
        )

    server = await loop.create_server(factory, host="127.0.0.1", port=0,
                                      ssl=context if ARGS.tls == "implicit" else None)
    # create_server returns with the socket listening, so the port accepts from here on.
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
