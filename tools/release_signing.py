"""Release statements: what the vendor's offline Ed25519 key says about one
package of a release. A build that pins release keys (KESTROVA_RELEASE_KEYS)
installs a package only when <package URL>.sig verifies.

The statement is ASCII text, one "<field> <value>" line each, LF line ends,
in this order and nothing else:

    kestrova-release-statement 1
    client Tarnwick
    file core_0a1b2c3d4e5f60718293a4b5c6d7e8f9.zip
    size 1358211
    sha256 <64 lower-case hex digits>
    release 12
    signature <128 lower-case hex digits>

The signature is Ed25519 (pure, no pre-hash) over every byte before
"signature ". Each value has one spelling only (decimal of at most 19
digits without sign or leading zero, lower-case hex, printable ASCII without
blanks for the client id and file name, one blank after the field name), so
the checks here take the bytes as they are, never a rebuilt text. At most
MAX_STATEMENT_BYTES in all.

Keys are handled by the openssl command (OpenSSL 3); the private key stays
in its file, and every temporary file lives in a private folder that is
removed at once.
"""

import base64
import collections
import hashlib
import os
import re
import shutil
import subprocess
import tempfile

STATEMENT_TAG = "kestrova-release-statement 1"
MAX_STATEMENT_BYTES = 2048
STATEMENT_SUFFIX = ".sig"
KEY_FILE, PUB_FILE = "release.key", "release.pub"
# SubjectPublicKeyInfo of an Ed25519 key: this header, then the 32 key bytes.
ED25519_SPKI_HEADER = bytes.fromhex("302a300506032b6570032100")
# The updater reads sizes and release numbers of at most 19 digits (they fit
# its 64-bit integers without a check for overflow).
MAX_NUMBER = 10 ** 19 - 1

# Why the updater refuses a package (the reason word of its support log and
# of updaterprobe.exe statement), in the order it checks.
REASONS = collections.OrderedDict([
    ("missing", "no statement could be fetched (<package URL>.sig: not found, an error, cut short)"),
    ("too-large", "the statement is longer than %d bytes" % MAX_STATEMENT_BYTES),
    ("malformed", "the statement is not one kestrova-release writes"),
    ("bad-signature", "signed by no key the build pins, or the signature does not verify"),
    ("other-client", "the statement is for another client id"),
    ("other-file", "the statement is for another package file"),
    ("replay", "its release number is below the highest release installed in the data folder, or "
               "below the one its package was installed from (or equal, for another file)"),
    ("other-size", "the archive that arrived is not the signed size"),
    ("other-hash", "the archive that arrived is not the signed SHA-256"),
    ("release numbers unreadable", "the updater's record of installed release numbers "
                                   "(autoupdate.work\\releases.txt) stayed held by another program: "
                                   "no signed package is installed in that run"),
])

_VALUE = rb"[\x21-\x7e]+"  # printable ASCII, no blank
_STATEMENT = re.compile(
    rb"kestrova-release-statement 1\n"
    rb"client (" + _VALUE + rb")\n"
    rb"file (" + _VALUE + rb")\n"
    rb"size (0|[1-9][0-9]{0,18})\n"
    rb"sha256 ([0-9a-f]{64})\n"
    rb"release ([1-9][0-9]{0,18})\n"
    rb"signature ([0-9a-f]{128})\n")
_KEY_HEX = re.compile(r"[0-9a-f]{64}")

Statement = collections.namedtuple("Statement", "client file size sha256 release signed signature")
# reason: "ok" or a key of REASONS; release: the statement's number (None
# when unread); key: index of the key that verified it (None when none did).
Verdict = collections.namedtuple("Verdict", "reason release key")


class SigningError(Exception):
    """A key or a statement cannot be handled; the message says why."""


class NotAPrivateKey(SigningError):
    """The file given as a private key is none (or not Ed25519)."""


# ---------------------------------------------------------------------------
# The openssl command.
def _openssl(*args, stdin=None):
    exe = shutil.which("openssl")
    if exe is None:
        raise SigningError("the openssl command (OpenSSL 3) is needed for release keys")
    try:
        return subprocess.run([exe] + list(args), input=stdin, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=60)
    except (OSError, subprocess.SubprocessError) as e:
        raise SigningError("openssl could not run: %s" % e)


def _first_line(data):
    lines = data.decode("utf-8", "replace").strip().splitlines()
    return lines[0] if lines else "no message"


def _public_key_pem(key_hex):
    der = ED25519_SPKI_HEADER + bytes.fromhex(key_hex)
    return b"-----BEGIN PUBLIC KEY-----\n" + base64.b64encode(der) + b"\n-----END PUBLIC KEY-----\n"


def public_key(key_file):
    """The public key (64 lower-case hex digits) of an Ed25519 private key file."""
    if not os.path.isfile(key_file):
        raise NotAPrivateKey("%s: no such file" % key_file)
    out = _openssl("pkey", "-in", key_file, "-pubout", "-outform", "DER", stdin=b"")
    der = out.stdout
    if out.returncode != 0 or len(der) != 44 or not der.startswith(ED25519_SPKI_HEADER):
        raise NotAPrivateKey("%s is not an Ed25519 private key in PEM (as kestrova-keys new "
                             "writes it)%s" % (key_file, "" if out.returncode == 0 else
                                               ": " + _first_line(out.stderr)))
    return der[len(ED25519_SPKI_HEADER):].hex()


def check_key_hex(text):
    """A public key as 64 lower-case hex digits; SigningError for anything else."""
    key = (text or "").strip().lower()
    if not _KEY_HEX.fullmatch(key):
        raise SigningError("a public key is 64 hex digits; got %r" % (text or "")[:80])
    return key


def sign(key_file, message):
    """The 64-byte Ed25519 signature of `message` by the private key file."""
    with tempfile.TemporaryDirectory(prefix="kestrova-sign-") as work:
        msg, sig = os.path.join(work, "message"), os.path.join(work, "signature")
        with open(msg, "wb") as f:
            f.write(message)
        out = _openssl("pkeyutl", "-sign", "-rawin", "-inkey", key_file, "-in", msg, "-out", sig,
                       stdin=b"")
        signature = b""
        if out.returncode == 0 and os.path.isfile(sig):
            with open(sig, "rb") as f:
                signature = f.read()
    if len(signature) != 64:
        raise SigningError("openssl could not sign with %s: %s" % (key_file, _first_line(out.stderr)))
    return signature


def verifies(key_hex, message, signature):
    """Does the Ed25519 signature verify over `message` with the public key?"""
    with tempfile.TemporaryDirectory(prefix="kestrova-verify-") as work:
        paths = {}
        for name, data in (("key.pem", _public_key_pem(key_hex)), ("message", message),
                           ("signature", signature)):
            paths[name] = os.path.join(work, name)
            with open(paths[name], "wb") as f:
                f.write(data)
        out = _openssl("pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", paths["key.pem"],
                       "-in", paths["message"], "-sigfile", paths["signature"], stdin=b"")
    return out.returncode == 0 and b"Verified Successfully" in out.stdout


def new_key_pair(folder):
    """Writes FOLDER/release.key (PEM, mode 0600) and FOLDER/release.pub
    (64 hex digits and LF); returns the public key. Never overwrites: an
    existing file of either name raises FileExistsError and nothing is
    written. A missing folder is made (mode 0700)."""
    key_path, pub_path = os.path.join(folder, KEY_FILE), os.path.join(folder, PUB_FILE)
    for path in (key_path, pub_path):
        if os.path.lexists(path):
            raise FileExistsError("%s exists: a key pair is never overwritten; choose a new folder"
                                  % path)
    out = _openssl("genpkey", "-algorithm", "ED25519", stdin=b"")
    if out.returncode != 0 or not out.stdout.startswith(b"-----BEGIN PRIVATE KEY-----"):
        raise SigningError("openssl could not make an Ed25519 key: %s" % _first_line(out.stderr))
    os.makedirs(folder, mode=0o700, exist_ok=True)
    fd = os.open(key_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        with os.fdopen(fd, "wb") as f:
            os.fchmod(f.fileno(), 0o600)
            f.write(out.stdout)
            f.flush()
            os.fsync(f.fileno())
        key = public_key(key_path)
        fd = os.open(pub_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        with os.fdopen(fd, "w", encoding="ascii") as f:
            f.write(key + "\n")
    except BaseException:
        os.unlink(key_path)
        raise
    return key


# ---------------------------------------------------------------------------
# Statements.
def is_statement_value(text):
    """Can a client id or file name stand in a statement?"""
    return re.fullmatch(_VALUE.decode("ascii"), text or "") is not None


def signed_part(client, file_name, size, sha256, release):
    """The bytes the signature covers: the first six lines of the statement."""
    for field, value in (("client", client), ("file", file_name)):
        if not is_statement_value(value):
            raise SigningError("%s %r: a statement value is printable ASCII without blanks"
                               % (field, value))
    if not (isinstance(release, int) and 1 <= release <= MAX_NUMBER):
        raise SigningError("release number %r: a whole number from 1 to %d" % (release, MAX_NUMBER))
    if not (isinstance(size, int) and 0 <= size <= MAX_NUMBER) or not re.fullmatch("[0-9a-f]{64}", sha256):
        raise SigningError("size or SHA-256 out of form")
    return ("%s\nclient %s\nfile %s\nsize %d\nsha256 %s\nrelease %d\n"
            % (STATEMENT_TAG, client, file_name, size, sha256, release)).encode("ascii")


def make_statement(key_file, client, file_name, archive, release):
    """The statement for the archive bytes served as file_name, signed with
    the private key file."""
    signed = signed_part(client, file_name, len(archive), hashlib.sha256(archive).hexdigest(),
                         release)
    data = signed + b"signature " + sign(key_file, signed).hex().encode("ascii") + b"\n"
    if len(data) > MAX_STATEMENT_BYTES:
        raise SigningError("the statement for %s would be %d bytes; the updater reads at most %d"
                           % (file_name, len(data), MAX_STATEMENT_BYTES))
    return data


def parse_statement(data):
    """The Statement of these bytes, or None when they are not one."""
    m = _STATEMENT.fullmatch(data)
    if m is None:
        return None
    return Statement(client=m.group(1).decode("ascii"), file=m.group(2).decode("ascii"),
                     size=int(m.group(3)), sha256=m.group(4).decode("ascii"), release=int(m.group(5)),
                     signed=data[:m.start(6) - len(b"signature ")],
                     signature=bytes.fromhex(m.group(6).decode("ascii")))


def check_statement(data, keys, client, file_name, archive=None):
    """The updater's judgement of statement bytes (None: none could be
    fetched) for the package file_name, with the pinned public keys `keys`
    (hex, the key in use first) and the build's client id; with `archive`,
    also of the bytes that arrived. Release numbers against what a user
    has installed are not judged here."""
    if data is None:
        return Verdict("missing", None, None)
    if len(data) > MAX_STATEMENT_BYTES:
        return Verdict("too-large", None, None)
    st = parse_statement(data)
    if st is None:
        return Verdict("malformed", None, None)
    key = next((i for i, k in enumerate(keys) if verifies(k, st.signed, st.signature)), None)
    if key is None:
        return Verdict("bad-signature", st.release, None)
    if st.client != client:
        return Verdict("other-client", st.release, key)
    if st.file != file_name:
        return Verdict("other-file", st.release, key)
    if archive is not None:
        if len(archive) != st.size:
            return Verdict("other-size", st.release, key)
        if hashlib.sha256(archive).hexdigest() != st.sha256:
            return Verdict("other-hash", st.release, key)
    return Verdict("ok", st.release, key)


def reason_text(reason):
    return REASONS.get(reason, reason)
