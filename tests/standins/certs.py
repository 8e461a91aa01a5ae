"""A throw-away certificate authority and server certificates, made with openssl at run time."""
import os
import subprocess


def _run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_ca(folder):
    """Creates ca.pem and ca.key in folder (once); returns the path of ca.pem."""
    ca = os.path.join(folder, "ca.pem")
    key = os.path.join(folder, "ca.key")
    if not os.path.exists(ca):
        _run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", ca,
             "-days", "2", "-subj", "/CN=vorna test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return ca


def make_server_cert(folder, name, hosts, ca_folder=None):
    """A certificate for hosts (names or IP addresses) signed by the CA in ca_folder
    (default: folder). Returns (certfile, keyfile)."""
    ca_folder = ca_folder or folder
    make_ca(ca_folder)
    cert = os.path.join(folder, name + ".pem")
    key = os.path.join(folder, name + ".key")
    if os.path.exists(cert):
        return cert, key
    csr = os.path.join(folder, name + ".csr")
    ext = os.path.join(folder, name + ".ext")
    alt = ",".join(("IP:" if h.replace(".", "").isdigit() or ":" in h else "DNS:") + h for h in hosts)
    with open(ext, "w") as f:
        f.write("subjectAltName=" + alt + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    _run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
         "-subj", "/CN=" + hosts[0])
    _run("openssl", "x509", "-req", "-in", csr, "-CA", os.path.join(ca_folder, "ca.pem"),
         "-CAkey", os.path.join(ca_folder, "ca.key"), "-CAcreateserial", "-out", cert,
         "-days", "2", "-extfile", ext)
    return cert, key


def make_self_signed(folder, name, hosts):
    """A certificate that no test CA signed, for proving that untrusted servers are refused."""
    cert = os.path.join(folder, name + ".pem")
    key = os.path.join(folder, name + ".key")
    alt = ",".join(("IP:" if h.replace(".", "").isdigit() else "DNS:") + h for h in hosts)
    _run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
         "-days", "2", "-subj", "/CN=" + hosts[0], "-addext", "subjectAltName=" + alt)
    return cert, key
