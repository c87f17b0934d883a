#!/usr/bin/python3
"""A scripted SMTP peer for exchanges a real server will not produce.

Modes:
  helo           refuses EHLO with 502, then accepts HELO and one message
  silent         accepts the connection and never says a word
  echo-password  offers AUTH LOGIN and echoes the decoded password (and its
                 Base64 form) in its 535 refusal
  starttls-inject
                 offers STARTTLS and sends a forged reply in the clear right
                 behind its 220, as someone between the two ends could
  greeting=<hex> greets with these bytes (and CRLF) instead of its 220, then
                 answers as usual

Prints "PORT <n>" once listening on 127.0.0.1; every line received is
appended to <store>/transcript.log.
"""
import base64
import os
import socket
import sys

mode, store = sys.argv[1], sys.argv[2]


def log(line):
    with open(os.path.join(store, "transcript.log"), "ab") as f:
        f.write(line + b"\n")


def serve(conn):
    f = conn.makefile("rb")

    def send(text):
        conn.sendall(text.encode() + b"\r\n")

    def read():
        line = f.readline()
        if not line:
            raise EOFError
        line = line.rstrip(b"\r\n")
        log(line)
        return line

    if mode == "silent":
        while f.readline():
            pass
        return
    if mode.startswith("greeting="):
        conn.sendall(bytes.fromhex(mode.split("=", 1)[1]) + b"\r\n")
    else:
        send("220 scripted.test ready")
    while True:
        line = read()
        verb = line.split(b" ", 1)[0].upper()
        if verb == b"EHLO":
            if mode == "helo":
                send("502 5.5.1 EHLO not implemented")
            elif mode == "starttls-inject":
                send("250-scripted.test")
                send("250 STARTTLS")
            else:
                send("250-scripted.test")
                send("250 AUTH LOGIN")
        elif verb == b"STARTTLS":
            conn.sendall(b"220 2.0.0 Ready to start TLS\r\n250-forged.test\r\n250 AUTH LOGIN\r\n")
        elif verb == b"HELO":
            send("250 scripted.test")
        elif verb == b"AUTH":
            send("334 VXNlcm5hbWU6")
            read()
            send("334 UGFzc3dvcmQ6")
            encoded = read()
            password = base64.b64decode(encoded).decode("utf-8", "replace")
            send("535 5.7.8 Credentials rejected: %s (%s)" % (password, encoded.decode()))
        elif verb in (b"MAIL", b"RCPT", b"RSET", b"NOOP"):
            send("250 2.0.0 OK")
        elif verb == b"DATA":
            send("354 End data with <CR><LF>.<CR><LF>")
            while read() != b".":
                pass
            send("250 2.0.0 Queued")
        elif verb == b"QUIT":
            send("221 2.0.0 Bye")
            return
        else:
            send("500 5.5.2 Unrecognised command")


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        log(b"CONNECT")
        try:
            serve(conn)
        except (EOFError, OSError):
            pass
        finally:
            conn.close()


if __name__ == "__main__":
    main()
