"""The data bench/run measures on: generated files, their rules, and the file for the edit modes.

Every set is generated once, with a fixed seed, into bench/data/ and reused while its
size matches.  The same seed and size always give the same bytes.

Single-rule sets (each one search string and its replacement):
    random    random bytes, DE AD BE EF planted every 64 KiB on average -> CA FE BA BE
    random-32   the same with a 32-byte search string and a 32-byte replacement
    random-del  the same with C2 AD (a soft hyphen), each deleted
    random-2to6  the same with C3 A9 (e-acute), each written as \\u00e9
    dense     a match or a near miss every 16 bytes, DE AD BE EF -> BE EF
    dense-ends  the same records, 00 C0 DE FF -> FF 00, its first and last bytes frequent
              in the filler (1/16 and 1/4 of it)
    text      log-like lines, ERROR -> FAILURE
    logs      request log lines, a slash every 32 bytes, /api/v1/ (a match every 350
              bytes) -> /api/v2/, with near misses such as /api/v2/ and /api/v1beta/
    crlf      the same file as logs, each LF -> CR LF
    hyphens   prose with soft hyphens (C2 AD) in the long words, each deleted
    accents   JSON lines of French names and places, each e-acute (C3 A9) written as the
              six bytes \\u00e9 (the way a JSON encoder makes text ASCII)
Rule sets:
    TEXT_RULES     16 rules on the text set, applied leftmost-first in one pass
    random_rules   64 rules of 4-8 random bytes, each taken from a place in the random set
Edit file:
    random bytes with a handful of DE AD BE EF, for --in-place and --overwrite
Search file:
    1 GiB of random bytes with one DE AD BE EF, for --count, --list and --overwrite
Uniform sets (uniform_cases), what disk images are full of, each with one match planted:
    zeros      zero bytes, one 01: the 4096-byte rule 4000 x 00, 01, 95 x 00, and 64
               rules of 63 x 00 and one byte 01..40 (a second file, its 40 planted)
    periodic   55 AA repeated, one rule (55 AA) x 127, 55 AB, (55 AA) x 128 of 512 bytes

rebyte's classic rule never goes back: when a match attempt fails, the failed byte is
copied through and matching restarts at the byte after it.  sed, perl, Python and bbe
instead retry at the next position, so on DE DE AD with search DE AD rebyte replaces
nothing where they replace DE AD.  To make every tool's output the same, the data is
generated so that this case cannot occur:
  - the first search byte occurs nowhere else in the search string, so no match or
    partial match can contain a second start of a match;
  - in the data, any two occurrences of the first search byte are at least len(search)
    bytes apart (enforce_spacing), so no attempt, matched or failed, ever covers the
    first byte of another possible match.
With both, every occurrence of the first byte is tried by every tool, and all find
exactly the occurrences of the search string, which cannot overlap.  Search strings and
replacements also hold no newline byte (0A), so the line-based peers see the same
matches as the others; the one exception is the line-end rule of crlf (0A -> 0D 0A),
which perl sees at each line's end and sed is given as an append there.  The two UTF-8
sets meet the spacing rule by construction: their first search byte is a UTF-8 lead
byte, always followed by a continuation byte.  /api/v1/ has its first byte three times,
so the spacing rule cannot apply; its lines are made so that no failed attempt holds
the start of a match.  prepare_data checks the property itself for every set
(hides_a_match).
"""

import random
import time
from dataclasses import dataclass
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
REPO_DIR = BENCH_DIR.parent
DATA_DIR = BENCH_DIR / "data"
SEED = 20240917
MIB = 1 << 20


def gen_random(rng: random.Random, size: int, search: bytes) -> bytearray:
    """Random bytes, the search string planted every 64 KiB on average.

    The first search byte also occurs naturally about every 256 bytes (near misses of
    one or more bytes); enforce_spacing then removes the few that lie too close together.
    A 2-byte search would also occur by chance about every 64 KiB, doubling the matches:
    those chance occurrences are broken before planting (for 4 bytes and more there are
    none in sets of this size, and the bytes stay as they were).
    """
    data = bytearray(rng.randbytes(size))
    broken = bytes((substitute_for(search),)) + search[1:]
    if search in data:
        data = data.replace(search, broken)  # substitute_for's byte cannot start or extend a match
    pos = rng.randrange(1 << 16)
    while pos + len(search) <= size:
        data[pos:pos + len(search)] = search
        pos += len(search) + rng.randrange(1 << 17)
    return data


def fill(size: int, pieces) -> bytearray:
    """The pieces (an iterable of bytes objects) joined until they make size bytes, cut there."""
    parts = []
    used = 0
    for piece in pieces:
        parts.append(piece)
        used += len(piece)
        if used >= size:
            break
    data = bytearray(b"".join(parts))
    del data[size:]
    return data


def gen_dense(rng: random.Random, size: int, search: bytes, filler_table: bytes = None) -> bytearray:
    """Records of 4-20 random filler bytes, each followed by a match (60 %) or a near miss.

    A near miss is a proper prefix of the search string followed by a byte that is
    neither the next search byte nor the first one.  Records average 16 bytes.  The
    filler never holds the first search byte.
    """
    first = search[0]
    no_first = bytes(b if b != first else first ^ 0x01 for b in range(256))
    filler = rng.randbytes(size + 32).translate(filler_table or no_first)
    near_misses = [search[:k] + bytes((b,)) for k in range(1, len(search))
                   for b in range(256) if b != search[k] and b != first]
    tails = [search] + near_misses
    weights = [0.6] + [0.4 / len(near_misses)] * len(near_misses)

    def records():
        pos = 0
        while True:
            batch = 1 << 16
            for gap, tail in zip(rng.choices(range(4, 21), k=batch),
                                 rng.choices(tails, weights, k=batch)):
                if pos + gap > len(filler):
                    pos = 0
                yield filler[pos:pos + gap] + tail
                pos += gap

    return fill(size, records())


def gen_dense_ends(rng: random.Random, size: int, search: bytes) -> bytearray:
    """As gen_dense, but in the filler a sixteenth of the bytes are the first search byte
    and a quarter the last, so a first/last-byte prefilter passes many positions that
    fail; enforce_spacing (in prepare_data) then keeps the first bytes apart."""
    first, last = search[0], search[-1]
    table = bytes(first if b < 16 else last if b < 80 else b ^ 0x01 if b == first else b
                  for b in range(256))
    return gen_dense(rng, size, search, table)


LOG_HOSTS = [f"node-{i:02d}" for i in range(1, 25)]
LOG_SERVICES = ["api", "auth", "billing", "cache", "gateway", "indexer", "mailer", "worker"]
LOG_PATHS = ["/api/v1/items", "/api/v1/users", "/api/v2/orders", "/healthz", "/login",
             "/static/app.js", "/api/v1/search", "/metrics"]
LOG_METHODS = ["GET", "GET", "GET", "POST", "PUT", "PATCH"]


def log_head(rng: random.Random, t: float) -> str:
    """A log line's time stamp, host and service with its process id."""
    stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + f".{int(t * 1000) % 1000:03d}Z"
    host = rng.choice(LOG_HOSTS)
    service = rng.choice(LOG_SERVICES)
    return f"{stamp} {host} {service}[{rng.randrange(1000, 60000)}]:"


def log_line(rng: random.Random, t: float) -> str:
    """One log line.  Upper-case E appears only in ERROR and in the near miss ERRNO."""
    head = log_head(rng, t)
    req = f"req={rng.getrandbits(48):012x}"
    kind = rng.random()
    if kind < 0.70:
        return (f"{head} INFO {req} method={rng.choice(LOG_METHODS)} path={rng.choice(LOG_PATHS)}/"
                f"{rng.randrange(100000)} status=200 bytes={rng.randrange(100, 90000)} "
                f"dur={rng.randrange(1, 900)}ms\n")
    if kind < 0.82:
        return (f"{head} WARN {req} slow upstream {rng.choice(LOG_SERVICES)} took "
                f"{rng.randrange(1000, 9000)}ms, retry {rng.randrange(1, 4)}/3 (ERRNO {rng.randrange(1, 130)})\n")
    if kind < 0.90:
        return (f"{head} ERROR {req} upstream {rng.choice(LOG_SERVICES)} failed: connection reset, "
                f"ERROR count {rng.randrange(1, 50)}\n")
    return (f"{head} debug {req} cache hit ratio 0.{rng.randrange(1000):03d} "
            f"keys={rng.randrange(10 ** 6)}\n")


def log_lines(rng: random.Random, line) -> object:
    """Endless lines of line(rng, t), encoded, at times a few milliseconds apart."""
    t = 1_700_000_000.0
    while True:
        t += rng.random() * 0.05
        yield line(rng, t).encode("ascii")


def gen_text(rng: random.Random, size: int, search: bytes) -> bytearray:
    """Log-like text lines, with about one ERROR line in twelve."""
    return fill(size, log_lines(rng, log_line))


# A web service's log: one request a line, its path and its client's name full of
# slashes.  About 4 paths in 10 begin with the search /api/v1/; near misses share a
# prefix with it and fail at one byte or another: /api/v2/, /api/v1beta/ (at the last
# one), /api/xml/, /apis/, and the slashes of static paths of many segments.  The search begins and ends with
# a slash, so enforce_spacing cannot keep its attempts apart; instead no segment is a
# prefix of "api" or "v1" ("a", "ap", "v", an empty one) and /api/ never follows /api/,
# so that no attempt that fails holds the start of a match (gen_api_log asserts it).
API_SEARCH = b"/api/v1/"
API_PREFIXES = ["/api/v1/", "/api/v2/", "/api/v1beta/", "/api/xml/", "/apis/", "/static/js/vendor/",
                "/assets/img/icons/", "/static/", "/healthz", "/metrics"]
API_PREFIX_WEIGHTS = [47, 12, 5, 4, 4, 12, 8, 5, 5, 5]
API_RESOURCES = ["users", "orders", "items", "carts", "invoices", "sessions", "search", "tags"]
API_AGENTS = ["curl/8.4.0", "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0", "python-requests/2.31.0",
              "okhttp/4.12.0", "Go-http-client/1.1"]


def api_log_line(rng: random.Random, t: float) -> str:
    """One request: method, path, status, size, duration, client."""
    prefix = rng.choices(API_PREFIXES, API_PREFIX_WEIGHTS)[0]
    if prefix.startswith("/api"):
        path = f"{prefix}{rng.choice(API_RESOURCES)}/{rng.randrange(100000)}"
    elif prefix.endswith("/"):
        path = f"{prefix}{rng.choice(API_RESOURCES)}-{rng.randrange(1000)}.js"
    else:
        path = prefix
    return (f"{log_head(rng, t)} req={rng.getrandbits(48):012x} {rng.choice(LOG_METHODS)} {path} "
            f"status={rng.choice((200, 200, 200, 304, 404))} bytes={rng.randrange(100, 90000)} "
            f"dur={rng.randrange(1, 900)}ms agent={rng.choice(API_AGENTS)}\n")


def gen_api_log(rng: random.Random, size: int, search: bytes) -> bytearray:
    """Lines of api_log_line, the last one ended by a newline whatever size cuts off: sed
    sees a line without one as a line too, and an LF -> CR LF rule must not."""
    data = fill(size, log_lines(rng, api_log_line))
    data[-1:] = b"\n"
    assert not hides_a_match(data, API_SEARCH)
    return data


# Hyphenation points of the long words, as a typesetter would put them; in the data
# each point holds a soft hyphen (U+00AD, C2 AD), as text taken from e-books and web
# pages does.  Other two-byte C2 characters are the near misses: no-break spaces
# (C2 A0) before units, guillemets (C2 AB, C2 BB), degrees (C2 B0), sections (C2 A7).
PROSE_LONG = ("in-for-ma-tion gov-ern-ment de-vel-op-ment in-ter-na-tion-al im-por-tant "
              "com-mu-ni-ty un-der-stand-ing tech-nol-o-gy ex-pe-ri-ence en-vi-ron-ment "
              "re-la-tion-ship par-tic-u-lar eco-nom-ic pro-fes-sion-al ed-u-ca-tion "
              "in-de-pen-dent sig-nif-i-cant pe-ri-od an-oth-er con-sid-er-able prob-a-bly "
              "ques-tion dif-fer-ent busi-ness an-nounce-ment li-brary ar-chi-tec-ture "
              "phi-los-o-phy math-e-mat-ics cor-re-spon-dence").split()
PROSE_SHORT = ("the of and to in is that it was for on are with as his they at be this from "
               "have or by one had not but what all were when we there can an your which their "
               "said if do will each about how up out them then she many some so these would "
               "other into has more her two like him see time could no make than first been its "
               "who now people my made over did down only way find use may water long little "
               "very after words called just where most know").split()
PROSE_OTHER = ["\u00a7\u00a012", "p.\u00a07", "24\u00a0km", "18\u00a0\u00b0C", "\u00abnever\u00bb",
               "\u00abyes\u00bb", "\u2014", "1848,", "cf.", "\u201cso\u201d"]


def gen_hyphens(rng: random.Random, size: int, search: bytes) -> bytearray:
    """Lines of 8-14 words of prose; a long word about every 16th word.

    Long words carry 1-5 soft hyphens, which puts a match about every 36 bytes.
    """
    long_words = [w.replace("-", "\u00ad") for w in PROSE_LONG]
    long_words += [w[:1].upper() + w[1:] for w in long_words[::3]]
    short = PROSE_SHORT + [w + "," for w in PROSE_SHORT[::5]] + [w + "." for w in PROSE_SHORT[::7]]
    vocab = [w.encode("utf-8") for w in short + long_words + PROSE_OTHER]
    weights = ([9 / len(short)] * len(short) + [0.6 / len(long_words)] * len(long_words)
               + [0.3 / len(PROSE_OTHER)] * len(PROSE_OTHER))

    def lines():
        while True:
            words = rng.choices(vocab, weights, k=1 << 16)
            lengths = rng.choices(range(8, 15), k=len(words) // 8)
            start = 0
            for n in lengths:
                yield b" ".join(words[start:start + n]) + b"\n"
                start += n

    return fill(size, lines())


# Names, places and words of French text; e-acute (C3 A9) is the match, the other
# accented letters (C3 xx: e-grave, a-grave, c-cedilla, capital E-acute, ...) near misses.
JSON_FIRST = ("H\u00e9l\u00e8ne \u00c9mile Ren\u00e9 Andr\u00e9 Zo\u00e9 Chlo\u00e9 L\u00e9a J\u00e9r\u00f4me "
              "No\u00e9mie Fr\u00e9d\u00e9ric C\u00e9line Beno\u00eet Fran\u00e7ois Jean Marie Louis "
              "Ana\u00efs Ga\u00ebl Jo\u00ebl Th\u00e9r\u00e8se Agn\u00e8s In\u00e8s Math\u00e9o Paul").split()
JSON_LAST = ("Dupr\u00e9 Lef\u00e8vre B\u00e9ranger G\u00e9rard Martin Bernard Rousseau Lema\u00eetre "
             "Chevalier Duch\u00eane Mercier Fabr\u00e9 Morel Fran\u00e7ois L\u00e9vesque "
             "Th\u00e9riault Boucher C\u00f4t\u00e9").split()
JSON_CITY = ("Montr\u00e9al Qu\u00e9bec Gen\u00e8ve Orl\u00e9ans Besan\u00e7on N\u00eemes "
             "P\u00e9rigueux S\u00e8te B\u00e9ziers Paris Lyon Z\u00fcrich Angoul\u00eame Li\u00e8ge").split()
JSON_WORDS = ("caf\u00e9 cr\u00e8me \u00e9pic\u00e9 tr\u00e8s d\u00e9j\u00e0 fa\u00e7ade r\u00e9serv\u00e9 "
              "livr\u00e9 \u00e0 c\u00f4t\u00e9 \u00e9l\u00e8ve fen\u00eatre h\u00f4tel \u00e9t\u00e9 "
              "apr\u00e8s o\u00f9 num\u00e9ro re\u00e7u de la le du pour avec sans porte \u00e9tage "
              "rue bo\u00eete clef demain matin soir").split()
JSON_STATUS = ["pay\u00e9", "livr\u00e9", "annul\u00e9", "en attente", "ouvert"]


def gen_accents(rng: random.Random, size: int, search: bytes) -> bytearray:
    """JSON lines of about 160 bytes with about five e-acutes each."""
    def lines():
        n = 0
        while True:
            n += 1
            note = " ".join(rng.choices(JSON_WORDS, k=rng.randrange(3, 9)))
            yield (f'{{"id":{n},"name":"{rng.choice(JSON_FIRST)} {rng.choice(JSON_LAST)}",'
                   f'"city":"{rng.choice(JSON_CITY)}","street":"{rng.randrange(1, 200)} rue de '
                   f'l\u2019\u00c9glise","note":"{note}","status":"{rng.choice(JSON_STATUS)}",'
                   f'"amount":{rng.randrange(100, 100000) / 100}}}\n').encode("utf-8")

    return fill(size, lines())


@dataclass
class DataSet:
    name: str
    description: str
    search: bytes
    replacement: bytes
    generate: object  # function(rng, size, search) -> bytearray
    # The speed goals for this kind of data: (time(rebyte)/time(cat), time(rebyte)/time(fastest peer))
    targets: tuple = None
    source: str = None  # the generated file (and its seed) when shared with another set; else name
    path: Path = None
    size: int = 0
    matches: int = 0


RARE_TARGETS = (1.05, 0.4)
RARE_RESIZING_TARGETS = (1.1, 0.3)
DENSE_TARGETS = (2.0, 0.4)
SEARCH_32 = bytes.fromhex("A9A2C449825E9100B74325D91A8CC516B0B60139DB7143D5349FBD5D39BD2727")
REPLACEMENT_32 = bytes.fromhex("9EC7D2D1899BFC5254042FB8CF5E7F5005DF1E4FB74FC2FE9E11698D60B6654D")


def data_sets() -> list:
    """The single-rule sets, in table order (fresh objects: prepare_data fills them in)."""
    return [
        DataSet("random", "random bytes, rare matches",
                bytes.fromhex("DEADBEEF"), bytes.fromhex("CAFEBABE"), gen_random, RARE_TARGETS),
        DataSet("random-32", "random bytes, rare matches of a 32-byte pattern",
                SEARCH_32, REPLACEMENT_32, gen_random, RARE_TARGETS),
        DataSet("random-del", "random bytes, rare matches deleted (2 bytes -> 0)",
                "\u00ad".encode("utf-8"), b"", gen_random, RARE_RESIZING_TARGETS),
        DataSet("random-2to6", "random bytes, rare matches written as 6 bytes (2 bytes -> 6)",
                "\u00e9".encode("utf-8"), b"\\u00e9", gen_random, RARE_RESIZING_TARGETS),
        DataSet("dense", "a match or near miss every 16 bytes",
                bytes.fromhex("DEADBEEF"), bytes.fromhex("BEEF"), gen_dense, DENSE_TARGETS),
        DataSet("dense-ends", "dense, the pattern's first and last bytes frequent in the data",
                bytes.fromhex("00C0DEFF"), bytes.fromhex("FF00"), gen_dense_ends, DENSE_TARGETS),
        DataSet("text", "log-like text, ERROR replaced",
                b"ERROR", b"FAILURE", gen_text),
        DataSet("logs", "request log, a slash every 32 bytes, /api/v1/ replaced",
                API_SEARCH, b"/api/v2/", gen_api_log, (1.6, 0.5)),
        DataSet("crlf", "the request log, LF -> CR LF",
                b"\n", b"\r\n", gen_api_log, (2.0, 0.5), source="logs"),
        DataSet("hyphens", "prose, every soft hyphen deleted (2 bytes -> 0)",
                "\u00ad".encode("utf-8"), b"", gen_hyphens),
        DataSet("accents", "JSON lines, every \u00e9 escaped as \\u00e9 (2 bytes -> 6)",
                "\u00e9".encode("utf-8"), b"\\u00e9", gen_accents),
    ]


def check_search_string(ds: DataSet) -> None:
    """The properties the data generation relies on (see the comment at the top)."""
    assert len(ds.search) >= 1, ds.name
    if ds.search != b"\n":  # the line-end rule replaces a line's newline with the replacement's
        assert 0x0A not in ds.search and 0x0A not in ds.replacement, ds.name
    else:
        assert ds.replacement.endswith(b"\n") and 0x0A not in ds.replacement[:-1], ds.name


def substitute_for(search: bytes) -> int:
    """A printable-or-high byte that is not in search: written over a byte, it cannot start
    or extend a match."""
    return next(b for b in range(0x21, 0x100) if b not in search)


def hides_a_match(data: bytes, search: bytes) -> bool:
    """Whether the classic rule might pass over an occurrence of search in data.

    An attempt that fails after matching search[:j] covers those j bytes and the failing
    one, and a match passed over starts among them; so the data holds search[:j] + search
    for some 1 <= j < len(search).  Where none is there, the classic rule finds what a
    retrying search finds (and no two occurrences overlap).
    """
    return any(search[:j] + search in data for j in range(1, len(search)))


def enforce_spacing(data: bytearray, search: bytes) -> int:
    """Make any two occurrences of search[0] at least len(search) bytes apart.

    Walks the occurrences left to right and overwrites the one of a too-close pair that
    does not start a match (the earlier one can never start a match, since a match holds
    no second search[0]).  The byte written is not in the search string, so it cannot
    create or extend a match.  Returns the number of bytes changed.
    """
    first = search[0]
    n = len(search)
    substitute = substitute_for(search)
    changed = 0
    last = -n
    p = data.find(first)
    while p != -1:
        if p - last < n:
            changed += 1
            if data.startswith(search, p):
                data[last] = substitute
                last = p
            else:
                data[p] = substitute
        else:
            last = p
        p = data.find(first, p + 1)
    return changed


def say_generated(path: Path, t0: float, note: str = "") -> None:
    print(f"generated {path.relative_to(REPO_DIR)} in {time.perf_counter() - t0:.1f} s{note}", flush=True)


def prepare_data(ds: DataSet, size: int) -> None:
    """Generate the data set into bench/data/ unless a file of the right size is there."""
    check_search_string(ds)
    DATA_DIR.mkdir(parents=True, exist_ok=True)
    stem = ds.source or ds.name
    ds.path = DATA_DIR / f"{stem}-{size / MIB:g}MiB.bin"
    ds.size = size
    if not (ds.path.exists() and ds.path.stat().st_size == size):
        t0 = time.perf_counter()
        rng = random.Random(f"{SEED}-{stem}")
        data = ds.generate(rng, size, ds.search)
        # A search whose first byte recurs in it is left to its generator (gen_api_log).
        changed = enforce_spacing(data, ds.search) if ds.search[0] not in ds.search[1:] else 0
        # A shared file must not depend on the set that happened to generate it.
        assert not (changed and ds.source), ds.name
        assert not hides_a_match(data, ds.search), ds.name
        tmp = ds.path.with_suffix(".tmp")
        tmp.write_bytes(data)
        tmp.rename(ds.path)
        del data
        say_generated(ds.path, t0, f" ({changed} bytes changed to keep match starts apart)")
    ds.matches = count_matches(ds.path, ds.search)


def count_matches(path: Path, search: bytes) -> int:
    """Occurrences of search in the file (they cannot overlap in the generated data)."""
    count = 0
    carry = b""
    with open(path, "rb") as f:
        while chunk := f.read(16 * MIB):
            buf = carry + chunk
            count += buf.count(search)
            # Too short to hold a match of its own; counted again only in part.
            carry = buf[len(buf) - (len(search) - 1):]
    return count


def find_all(path: Path, search: bytes) -> list:
    """Offsets of the non-overlapping occurrences of search, left to right."""
    found = []
    carry = b""
    base = 0  # file offset of buf[0]
    with open(path, "rb") as f:
        while chunk := f.read(16 * MIB):
            buf = carry + chunk
            p = buf.find(search)
            next_start = 0
            while p != -1:
                found.append(base + p)
                next_start = p + len(search)
                p = buf.find(search, next_start)
            # The tail may start a match completed by the next chunk; never re-find one.
            keep_from = max(len(buf) - (len(search) - 1), next_start)
            carry = buf[keep_from:]
            base += keep_from
    return found


# ----------------------------------------------------------------------------------------
# Rules
#
# The 16 text rules are applied to the text set by rebyte in one pass, by a pipe of 16
# classic rebyte processes, by sed with 16 expressions, and as one alternation by perl and
# Python.  These agree only if no two searches can match overlapping bytes, no replacement
# makes or breaks a match of another rule, and the classic rule's no-retry finds the same
# matches as a retrying search; the log lines are such that all of this holds (ERROR and
# ERRNO share a prefix but never an offset).  bench/run checks it: every output is compared.
# ----------------------------------------------------------------------------------------

TEXT_RULES = [
    (b"GET ", b"get "),
    (b"POST", b"post"),
    (b"status=", b"STATUS="),
    (b"/api/v1/", b"/api/v2/"),
    (b"INFO ", b"info "),
    (b"WARN ", b"warning "),
    (b"ERROR", b"error"),
    (b"ERRNO ", b"errno="),
    (b"debug ", b"DEBUG "),
    (b"PUT ", b"put "),
    (b"PATCH", b"patch"),
    (b"node-", b"host-"),
    (b"req=", b"request="),
    (b"dur=", b"duration="),
    (b"upstream ", b"backend "),
    (b"connection reset", b"ECONNRESET"),
]


def random_rules(path: Path, size: int, count: int = 64) -> list:
    """count rules of 4-8 random bytes, each search taken from its own stretch of the file.

    The file is cut into count equal stretches and each search string is read at a random
    offset in the first half of its stretch, so every rule matches at least once and the
    matches lie far apart (another occurrence of 4+ random bytes is unlikely: about
    size / 2^32 for the shortest).  Replacements are 4-8 random bytes.  Neither side holds
    a newline (for the line-based peers).
    """
    rng = random.Random(f"{SEED}-rules")
    stretch = size // count
    rules = []
    with open(path, "rb") as f:
        for i in range(count):
            offset = i * stretch + rng.randrange(stretch // 2)
            while True:
                f.seek(offset)
                search = f.read(rng.randrange(4, 9))
                if b"\n" not in search and search not in (s for s, _ in rules):
                    break
                offset += 8
            replacement = bytes(rng.choice([b for b in range(256) if b != 0x0A])
                                for _ in range(rng.randrange(4, 9)))
            rules.append((search, replacement))
    return rules


def rule_side(data: bytes) -> str:
    """One side of a rule: "text" when it is printable ASCII, else hex pairs."""
    if data and all(0x20 <= b < 0x7F for b in data):
        return '"' + data.decode("ascii").replace("\\", "\\\\").replace('"', '\\"') + '"'
    return data.hex(" ").upper()


def rule_text(search: bytes, replacement: bytes) -> str:
    """A rule in rebyte's syntax: SEARCH => REPLACEMENT (SEARCH => deletes)."""
    return f"{rule_side(search)} => {rule_side(replacement)}".rstrip()


def write_rules_file(path: Path, rules: list) -> None:
    path.write_text("".join(rule_text(s, r) + "\n" for s, r in rules))


# ----------------------------------------------------------------------------------------
# The edit file: random bytes with a handful of sites, for --in-place and --overwrite
# ----------------------------------------------------------------------------------------

EDIT_SEARCH = bytes.fromhex("DEADBEEF")
EDIT_REPLACEMENT = bytes.fromhex("CAFEBABE")
EDIT_SITES = 8


def prepare_edit_file(size: int) -> tuple:
    """Generate the edit file unless there; returns (path, offsets of EDIT_SEARCH in it).

    Random bytes in 16 MiB chunks, the sites planted at random offsets at least 16 bytes
    from a chunk's edges, then enforce_spacing on each chunk (as for the random set), so
    that the classic rule's no-retry misses no site (a DE right before one would hide it).
    """
    DATA_DIR.mkdir(parents=True, exist_ok=True)
    path = DATA_DIR / f"edit-{size / MIB:g}MiB.bin"
    if not (path.exists() and path.stat().st_size == size):
        t0 = time.perf_counter()
        rng = random.Random(f"{SEED}-edit")
        chunk_size = 16 * MIB
        sites = set()
        while len(sites) < EDIT_SITES:
            site = rng.randrange(size)
            base = site - site % chunk_size
            if base + 16 <= site <= base + min(chunk_size, size - base) - 16 - len(EDIT_SEARCH):
                sites.add(site)
        tmp = path.with_suffix(".tmp")
        with open(tmp, "wb") as f:
            for base in range(0, size, chunk_size):
                chunk = bytearray(rng.randbytes(min(chunk_size, size - base)))
                for site in sites:
                    if base <= site < base + len(chunk):
                        chunk[site - base:site - base + len(EDIT_SEARCH)] = EDIT_SEARCH
                enforce_spacing(chunk, EDIT_SEARCH)
                f.write(chunk)
        tmp.rename(path)
        say_generated(path, t0)
    return path, find_all(path, EDIT_SEARCH)


# ----------------------------------------------------------------------------------------
# The search file: 1 GiB of random bytes with one match, for --count, --list, --overwrite
# ----------------------------------------------------------------------------------------


def prepare_search_file(size: int) -> tuple:
    """Generate the search file unless there; returns (path, offsets of EDIT_SEARCH in it)."""
    DATA_DIR.mkdir(parents=True, exist_ok=True)
    path = DATA_DIR / f"search-{size / MIB:g}MiB.bin"
    if not (path.exists() and path.stat().st_size == size):
        t0 = time.perf_counter()
        rng = random.Random(f"{SEED}-search")
        chunk_size = 16 * MIB
        site = size // 2 + 12345
        tmp = path.with_suffix(".tmp")
        with open(tmp, "wb") as f:
            for base in range(0, size, chunk_size):
                chunk = bytearray(rng.randbytes(min(chunk_size, size - base)))
                while (p := chunk.find(EDIT_SEARCH)) != -1:  # one match only, the planted one
                    chunk[p] ^= 0x01
                if base <= site < base + len(chunk):
                    chunk[site - base:site - base + len(EDIT_SEARCH)] = EDIT_SEARCH
                enforce_spacing(chunk, EDIT_SEARCH)
                f.write(chunk)
        tmp.rename(path)
        say_generated(path, t0)
    return path, find_all(path, EDIT_SEARCH)


# ----------------------------------------------------------------------------------------
# Uniform data: runs of one byte and short periods, where a pattern agrees nearly
# everywhere for most of its length.  Each file holds one match, planted where the
# classic rule's attempts (each ending just after the byte where it fails) land on it,
# so that -s and the rules agree.
# ----------------------------------------------------------------------------------------

LONG_ZERO_RULE = (bytes(4000) + b"\x01" + bytes(95), b"\xee")  # 4096 bytes
ZERO_RULES = [(bytes(63) + bytes((k,)), bytes((0xEE, k))) for k in range(1, 65)]
# The one byte that differs in the middle: both ends agree with the fill everywhere.
PERIODIC_RULE = (bytes.fromhex("55AA") * 127 + bytes.fromhex("55AB") + bytes.fromhex("55AA") * 128, b"\xee")


@dataclass
class UniformSet:
    name: str
    description: str
    rules: list  # [(search, replacement)]
    classic: tuple  # (search, replacement) for -s with the same length, or None
    path: Path = None
    size: int = 0


def uniform_sets() -> list:
    return [
        UniformSet("zeros-4096", "zero bytes, one 4096-byte rule (4000 x 00, 01, 95 x 00)",
                   [LONG_ZERO_RULE], None),
        UniformSet("zeros-64x64", "zero bytes, 64 rules of 64 bytes (63 x 00, then 01 .. 40)",
                   ZERO_RULES, ZERO_RULES[-1]),
        UniformSet("periodic", "55 AA repeated, one 512-byte rule ((55 AA) x 127, 55 AB, (55 AA) x 128)",
                   [PERIODIC_RULE], PERIODIC_RULE),
    ]


def prepare_uniform(us: UniformSet, size: int) -> None:
    """The fill, with the last rule's search string planted once near the middle."""
    DATA_DIR.mkdir(parents=True, exist_ok=True)
    us.path = DATA_DIR / f"{us.name}-{size / MIB:g}MiB.bin"
    us.size = size
    if us.path.exists() and us.path.stat().st_size == size:
        return
    t0 = time.perf_counter()
    search = us.rules[-1][0]
    fill = bytes.fromhex("55AA") if us.name == "periodic" else b"\x00"
    # Classic attempts on the fill fail at the search's first disagreeing byte, the
    # one byte that differs from the fill, and the next attempt starts after it.
    step = next(k for k in range(len(search)) if search[k] != fill[k % len(fill)]) + 1
    at = size // 2 // step * step
    data = bytearray(fill * (size // len(fill)))
    data[at:at + len(search)] = search
    tmp = us.path.with_suffix(".tmp")
    tmp.write_bytes(data)
    tmp.rename(us.path)
    say_generated(us.path, t0)
