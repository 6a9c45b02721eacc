"""autoupdate.ini, the updater's settings file, on the build host.

The updater reads three values with the Windows profile calls:

    [main]
    adk=<the AES-128 key as 32 hex digits>
    [msg]
    adkv1=<application key, encrypted>
    ads=<signing secret, encrypted>

An encrypted value is the upper-case hex of AES-128-ECB under that key of the
text's UTF-8 bytes, filled with zero bytes to whole 16-byte blocks (no fill
when the length is already whole). The updater reads at most 259 characters
of a value, so a text holds at most 128 UTF-8 bytes; it cuts the decrypted
text at its first zero byte and converts it to the user's ANSI code page.

The file written here is byte for byte what the Windows settings writer
(settingswriter.exe, through WritePrivateProfileStringA) writes for the same
key and texts. Python standard library only: the cipher is a small AES-128
(encryption and decryption of single blocks) checked against FIPS-197.
"""

import binascii
import hashlib
import os
import re
import tempfile

SECTION_KEY, NAME_KEY = "main", "adk"
SECTION_MSG, NAME_APPKEY, NAME_SECRET = "msg", "adkv1", "ads"
MAX_TEXT_BYTES = 128   # 8 blocks: 256 hex digits within the 259 that count
VALUE_LIMIT = 259      # characters of a value the updater reads
KEY_BYTES = 16

# The application key goes into the update form unencoded, between "appkey="
# and "&client_id=": a form separator or a %-escape inside it changes what a
# service reading the form sees.
APPKEY_FORBIDDEN = "&=+%# "


class SettingsError(ValueError):
    """A value that cannot go into the file; the message says why."""


# ---------------------------------------------------------------------------
# AES-128 (FIPS-197), one block at a time.
def _xtime(b):
    b <<= 1
    return (b ^ 0x11B) if b & 0x100 else b


def _gf_mul(a, b):
    r = 0
    while b:
        if b & 1:
            r ^= a
        a = _xtime(a)
        b >>= 1
    return r


def _make_sbox():
    sbox = [0] * 256
    for x in range(256):
        inv = 0
        if x:
            inv = next(y for y in range(1, 256) if _gf_mul(x, y) == 1)
        s = inv
        for shift in range(1, 5):
            s ^= ((inv << shift) | (inv >> (8 - shift))) & 0xFF
        sbox[x] = s ^ 0x63
    inv_sbox = [0] * 256
    for x, s in enumerate(sbox):
        inv_sbox[s] = x
    return sbox, inv_sbox


_SBOX, _INV_SBOX = _make_sbox()
_MUL = {m: [_gf_mul(x, m) for x in range(256)] for m in (2, 3, 9, 11, 13, 14)}


class Aes128:
    """AES-128 block cipher; ECB over whole blocks by the two helpers below."""

    def __init__(self, key):
        if len(key) != KEY_BYTES:
            raise ValueError("AES-128 needs a 16-byte key")
        words = [list(key[i:i + 4]) for i in range(0, 16, 4)]
        rcon = 1
        for i in range(4, 44):
            t = list(words[i - 1])
            if i % 4 == 0:
                t = [_SBOX[b] for b in t[1:] + t[:1]]
                t[0] ^= rcon
                rcon = _xtime(rcon)
            words.append([a ^ b for a, b in zip(words[i - 4], t)])
        self._round_keys = [sum(words[4 * r:4 * r + 4], []) for r in range(11)]

    @staticmethod
    def _add(state, rk):
        return [a ^ b for a, b in zip(state, rk)]

    @staticmethod
    def _shift(state, direction):
        # state is column-major: byte (row r, column c) at 4c + r
        return [state[4 * ((c + direction * r) % 4) + r] for c in range(4) for r in range(4)]

    @staticmethod
    def _mix(state, m):
        out = []
        for c in range(4):
            col = state[4 * c:4 * c + 4]
            for r in range(4):
                v = 0
                for k in range(4):
                    coef = m[(k - r) % 4]
                    v ^= col[k] if coef == 1 else _MUL[coef][col[k]]
                out.append(v)
        return out

    def encrypt_block(self, block):
        s = self._add(list(block), self._round_keys[0])
        for rnd in range(1, 11):
            s = self._shift([_SBOX[b] for b in s], 1)
            if rnd != 10:
                s = self._mix(s, (2, 3, 1, 1))
            s = self._add(s, self._round_keys[rnd])
        return bytes(s)

    def decrypt_block(self, block):
        s = self._add(list(block), self._round_keys[10])
        for rnd in range(9, -1, -1):
            s = [_INV_SBOX[b] for b in self._shift(s, -1)]
            s = self._add(s, self._round_keys[rnd])
            if rnd:
                s = self._mix(s, (14, 11, 13, 9))
        return bytes(s)


def ecb_encrypt(key, data):
    aes = Aes128(key)
    return b"".join(aes.encrypt_block(data[i:i + 16]) for i in range(0, len(data), 16))


def ecb_decrypt(key, data):
    aes = Aes128(key)
    return b"".join(aes.decrypt_block(data[i:i + 16]) for i in range(0, len(data), 16))


# ---------------------------------------------------------------------------
# Values.
def parse_key(text):
    """The 16 key bytes from exactly 32 hex digits; SettingsError otherwise."""
    digits = text.strip()
    if not re.fullmatch(r"[0-9A-Fa-f]*", digits):
        raise SettingsError("the key must be 32 hexadecimal digits (16 bytes); "
                            "it holds other characters")
    if len(digits) != 2 * KEY_BYTES:
        raise SettingsError("the key must be 32 hexadecimal digits (16 bytes); got %d digits"
                            % len(digits))
    return bytes.fromhex(digits)


def key_fingerprint(key):
    """What may be shown of a 16-byte key: the first 8 hex digits (lower
    case) of the SHA-256 of its bytes. updaterprobe.exe build shows the same
    for the launch key a build was made with, so two keys can be compared
    without either being printed."""
    return hashlib.sha256(key).hexdigest()[:8]


def check_text(what, text):
    """The UTF-8 bytes of an application key or secret; SettingsError when the
    updater could not carry it unchanged."""
    if not text:
        raise SettingsError("%s is empty" % what)
    if any(not (" " <= ch <= "~") for ch in text):
        # The updater turns the decrypted text into the user's ANSI code page;
        # a character missing there changes the form or the signature.
        raise SettingsError("%s must be printable ASCII (the updater converts it to each user's "
                            "ANSI code page, where other characters may not exist)" % what)
    data = text.encode("utf-8")
    if len(data) > MAX_TEXT_BYTES:
        raise SettingsError("%s is %d bytes; the updater reads at most %d"
                            % (what, len(data), MAX_TEXT_BYTES))
    return data


def check_appkey(text):
    data = check_text("the application key", text)
    bad = sorted(set(ch for ch in text if ch in APPKEY_FORBIDDEN))
    if bad:
        raise SettingsError("the application key must not contain %s: it is sent unencoded in "
                            "the update form" % " ".join(repr(ch) for ch in bad))
    return data


def protect(key, utf8):
    """The stored form of a text: upper-case hex of its zero-filled cipher."""
    filled = utf8 + b"\0" * (-len(utf8) % 16)
    return binascii.hexlify(ecb_encrypt(key, filled)).decode("ascii").upper()


def file_bytes(key, appkey, secret):
    """The whole file, as the Windows profile calls write it."""
    lines = ["[%s]" % SECTION_KEY,
             "%s=%s" % (NAME_KEY, key.hex().upper()),
             "[%s]" % SECTION_MSG,
             "%s=%s" % (NAME_APPKEY, protect(key, check_appkey(appkey))),
             "%s=%s" % (NAME_SECRET, protect(key, check_text("the signing secret", secret)))]
    return ("\r\n".join(lines) + "\r\n").encode("ascii")


def write_file(path, key, appkey, secret):
    """Checks everything, then replaces `path` in one step (mode 0600)."""
    data = file_bytes(key, appkey, secret)
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise SettingsError("no such folder: %s" % folder)
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=".autoupdate-")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(tmp, 0o600)
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


# ---------------------------------------------------------------------------
# Reading, the way the updater does.
def read_profile(data):
    """{(section, key): value} with the profile rules that matter here:
    names match regardless of case, the first occurrence wins, blanks around
    names and values are dropped, a value counts up to 259 characters."""
    values = {}
    section = None
    for raw in data.decode("latin-1").splitlines():
        line = raw.strip()
        if line.startswith("["):
            end = line.find("]")
            section = (line[1:end] if end > 0 else line[1:]).strip().lower()
        elif section is not None and "=" in line:
            name, _, value = line.partition("=")
            values.setdefault((section, name.strip().lower()), value.strip()[:VALUE_LIMIT])
    return values


def hex_digits(text):
    """The updater's hex decoding: other characters are skipped, a last
    unpaired digit dropped."""
    digits = "".join(ch for ch in text if ch in "0123456789abcdefABCDEF")
    return bytes.fromhex(digits[:len(digits) // 2 * 2])


class ValueCheck:
    """One protected value as the updater would read it."""

    def __init__(self, present, text=None, problem=None):
        self.present = present
        self.text = text          # the decrypted text, when it decrypts
        self.problem = problem    # why it does not


def effective_key(adk_text):
    """The 16 key bytes the updater uses for an "adk" value."""
    return (hex_digits(adk_text) + b"\0" * KEY_BYTES)[:KEY_BYTES]


def open_value(key, stored):
    """Decrypts a stored value; a text "decrypts" when the bytes before the
    first zero are non-empty printable UTF-8 and everything after is zero fill.
    A wrong key gives random bytes, which fail this."""
    if not stored:
        return ValueCheck(False, problem="missing")
    cipher = hex_digits(stored)
    if len(cipher) < 16:
        return ValueCheck(True, problem="shorter than one block")
    plain = ecb_decrypt(key, cipher[:len(cipher) // 16 * 16])
    text, _, fill = plain.partition(b"\0")
    if fill.strip(b"\0"):
        return ValueCheck(True, problem="does not decrypt with this key")
    try:
        decoded = text.decode("utf-8")
    except UnicodeDecodeError:
        return ValueCheck(True, problem="does not decrypt with this key")
    if not decoded or any(ord(ch) < 0x20 or ord(ch) == 0x7F for ch in decoded):
        return ValueCheck(True, problem="does not decrypt with this key")
    return ValueCheck(True, text=decoded)


def read_file(path):
    """(key problem or None, ValueCheck of the application key, of the secret)."""
    with open(path, "rb") as f:
        values = read_profile(f.read())
    adk = values.get((SECTION_KEY, NAME_KEY), "")
    key_problem = None
    if not adk:
        key_problem = "missing: the updater uses sixteen zero bytes"
    elif not re.fullmatch(r"[0-9A-Fa-f]{32}", adk):
        key_problem = ("not 32 hex digits (%d characters): the updater pads or cuts it to 16 bytes"
                       % len(adk))
    key = effective_key(adk)
    return (key_problem,
            open_value(key, values.get((SECTION_MSG, NAME_APPKEY), "")),
            open_value(key, values.get((SECTION_MSG, NAME_SECRET), "")))


def read_credentials(path):
    """(application key, secret) of a settings file; SettingsError when
    either does not decrypt."""
    _, appkey, secret = read_file(path)
    for what, check in (("application key", appkey), ("signing secret", secret)):
        if check.text is None:
            raise SettingsError("%s: the %s is %s" % (path, what, check.problem))
    return appkey.text, secret.text


def read_credentials_text(path):
    """{appkey, secret, key} from a credentials file: lines name=value, '#'
    comments, UTF-8. Unknown names are refused so a typo is not ignored."""
    result = {}
    with open(path, "rb") as f:
        data = f.read()
    try:
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError:
        raise SettingsError("%s is not UTF-8 text" % path)
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        name, sep, value = line.partition("=")
        name = name.strip().lower()
        if not sep or name not in ("appkey", "secret", "key"):
            raise SettingsError("%s line %d: expected appkey=, secret= or key=" % (path, number))
        if name in result:
            raise SettingsError("%s line %d: %s given twice" % (path, number, name))
        result[name] = value.strip()
    return result
