# Server certificates for 127.0.0.1 and localhost that a client must refuse, signed by
# the test CA: argv: CA certificate, CA key, output folder. Writes expired.crt/.key
# (ended yesterday), future.crt/.key (valid from tomorrow) and weak.crt/.key (an
# RSA key of 1024 bits).
import datetime, ipaddress, os, sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import NameOID

ca = x509.load_pem_x509_certificate(open(sys.argv[1], "rb").read())
ca_key = serialization.load_pem_private_key(open(sys.argv[2], "rb").read(), None)
out = sys.argv[3]
now = datetime.datetime.utcnow()
day = datetime.timedelta(days=1)

for name, key, start, end in [
    ("expired", ec.generate_private_key(ec.SECP256R1()), now - 30 * day, now - day),
    ("future", ec.generate_private_key(ec.SECP256R1()), now + day, now + 30 * day),
    ("weak", rsa.generate_private_key(65537, 1024), now - day, now + 30 * day),
]:
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
            .issuer_name(ca.subject).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(start).not_valid_after(end)
            .add_extension(x509.SubjectAlternativeName(
                [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), False)
            .sign(ca_key, hashes.SHA256()))
    open(os.path.join(out, name + ".crt"), "wb").write(cert.public_bytes(serialization.Encoding.PEM))
    open(os.path.join(out, name + ".key"), "wb").write(key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
