"""A small HTTP and HTTPS server for the HTTP check tests: answers of every kind on fixed
paths. Makes a test CA and two certificates (one signed by it for 127.0.0.1 and
www.example.test, one self-signed) in DIR, listens on 127.0.0.1 PORT (http), PORT+1 (https,
CA-signed) and PORT+2 (https, self-signed), then writes DIR/ready."""
import http.server
import os
import ssl
import subprocess
import sys
import threading
import time

DIR, PORT = sys.argv[1], int(sys.argv[2])


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def make_certs():
    ca_key, ca = f"{DIR}/ca.key", f"{DIR}/ca.pem"
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
            "-days", "2", "-subj", "/CN=vipagent test CA")
    ext = f"{DIR}/ext.cnf"
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:www.example.test\n")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{DIR}/srv.key", "-out",
            f"{DIR}/srv.csr", "-subj", "/CN=www.example.test")
    openssl("x509", "-req", "-in", f"{DIR}/srv.csr", "-CA", ca, "-CAkey", ca_key,
            "-CAcreateserial", "-out", f"{DIR}/srv.pem", "-days", "2", "-extfile", ext)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{DIR}/self.key",
            "-out", f"{DIR}/self.pem", "-days", "2", "-subj", "/CN=127.0.0.1",
            "-addext", "subjectAltName=IP:127.0.0.1")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        p = self.path
        if p == "/ok":
            self.answer(200, b"all good")
        elif p == "/host":
            self.answer(200, ("host=" + self.headers.get("Host", "")).encode())
        elif p == "/bad":
            self.answer(503, b"down")
        elif p == "/redirect":
            self.answer(301, b"", [("Location", "/ok")])
        elif p == "/slow":
            time.sleep(30)
            self.answer(200, b"late")
        elif p == "/big":  # the text lies beyond the first 64 kB
            self.answer(200, b"x" * 70000 + b"needle")
        elif p == "/big-early":  # found early in a large body that is never read to its end
            self.answer(200, b"needle" + b"y" * 4_000_000)
        elif p == "/chunked":  # the text in the second chunk
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.write(b"5\r\nhello\r\n7\r\n needle\r\n0\r\n\r\n")
        elif p == "/unframed":  # no length: the body ends with the connection
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"a needle")
            self.close_connection = True
        elif p == "/close":  # the request read, the connection closed without an answer
            self.close_connection = True
        elif p == "/garbage":
            self.wfile.write(b"NOT HTTP AT ALL\r\n\r\n")
            self.close_connection = True
        else:
            self.answer(404, b"no such page")


def serve(port, cert=None, key=None):
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    srv.daemon_threads = True
    if cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()


make_certs()
serve(PORT)
serve(PORT + 1, f"{DIR}/srv.pem", f"{DIR}/srv.key")
serve(PORT + 2, f"{DIR}/self.pem", f"{DIR}/self.key")
open(f"{DIR}/ready", "w").close()
time.sleep(600)  # the test kills it long before
