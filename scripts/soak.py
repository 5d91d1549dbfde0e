#!/usr/bin/env python3
"""A randomized soak of veldra-mgmt against nimbra-local (run it through scripts/soak.sh).

Random sequences of create, update (changed, added, removed and renamed files, --sync), diff,
pause, resume, cancel, Ctrl+C, kill -9 of the client and of the server (restarted on its data
directory), a full disk on either side, imports and two clients updating one asset at once, on a
few small random trees. After every step it checks what a user relies on:

- a command that exited 0 left a current version that downloads byte-identical (XXH128 of every
  file, through xxhsum -H2) to the tree it was made from;
- a command that failed left the version that was current before it downloadable as it was;
- `nimbra-local check` finds no object whose bytes differ from its key;
- no command left a file in a source tree.

Every violation is printed with the seed and step that reproduce it; the last line is
"violations: N", and the exit status is 1 when N > 0.
"""

import argparse
import datetime
import hashlib
import hmac
import http.server
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

COMMAND_TIMEOUT = 120  # seconds; a command that takes longer is a violation of its own


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def xxh128_of_tree(root):
    """Relative path -> XXH128 of every regular file below root (hidden internal files aside)."""
    files = []
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            if os.path.isfile(path) and not os.path.islink(path):
                files.append(path)
    if not files:
        return {}
    digests = {}
    for start in range(0, len(files), 200):
        chunk = files[start:start + 200]
        out = subprocess.run(["xxhsum", "-H2"] + chunk, check=True, capture_output=True,
                             text=True).stdout
        for line in out.splitlines():
            digest, path = line.split(None, 1)
            digests[os.path.relpath(path.strip(), root)] = digest
    return digests


def listing(root):
    """Every entry below root (files, links and folders), for the no-new-file check."""
    found = set()
    for folder, dirs, names in os.walk(root):
        for name in dirs + names:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


class Signer:
    """Sealsign version 4 for the administrator's requests to the control path."""

    def __init__(self, endpoint, access_key, secret, region):
        self.endpoint, self.access_key, self.secret, self.region = (endpoint, access_key, secret,
                                                                    region)

    def request(self, method, path, body=b""):
        url = urllib.parse.urlsplit(self.endpoint + path)
        now = datetime.datetime.now(datetime.timezone.utc)
        stamp, day = now.strftime("%Y%m%dT%H%M%SZ"), now.strftime("%Y%m%d")
        payload = hashlib.sha256(body).hexdigest()
        headers = {"host": url.netloc, "x-nimbra-date": stamp, "x-nimbra-content-sha256": payload}
        if body:
            headers["content-type"] = "application/json"
        names = sorted(headers)
        canonical = "\n".join([
            method,
            "/".join(urllib.parse.quote(part, safe="-_.~") for part in url.path.split("/")),
            "",
            "".join(f"{name}:{headers[name]}\n" for name in names),
            ";".join(names),
            payload,
        ])
        scope = f"{day}/{self.region}/control/sealsign4_request"
        to_sign = "\n".join(["SEALSIGN4-HMAC-SHA256", stamp, scope,
                             hashlib.sha256(canonical.encode()).hexdigest()])
        key = ("SEALSIGN4" + self.secret).encode()
        for part in (day, self.region, "control", "sealsign4_request"):
            key = hmac.new(key, part.encode(), hashlib.sha256).digest()
        signature = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
        headers["authorization"] = (f"SEALSIGN4-HMAC-SHA256 Credential={self.access_key}/{scope}, "
                                    f"SignedHeaders={';'.join(names)}, Signature={signature}")
        request = urllib.request.Request(self.endpoint + path, data=body or None, method=method,
                                         headers=headers)
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.read()


class Server:
    """nimbra-local on one fixed loopback port, so a restart keeps the clients' profile valid."""

    def __init__(self, build, work, home):
        self.binary = os.path.join(build, "src", "nimbra-local")
        self.data = os.path.join(work, "data")
        self.home = home
        self.port = free_port()
        self.process = None
        self.log = open(os.path.join(work, "server.log"), "ab")

    def start(self, write_profile=False):
        args = [self.binary, "serve", "--data-dir", self.data, "--listen",
                f"127.0.0.1:{self.port}", "--durability", "group"]
        if write_profile:
            args += ["--write-profile", "local"]
        out_path = os.path.join(os.path.dirname(self.data), "server.out")
        out = open(out_path, "wb")
        env = dict(os.environ, HOME=self.home)
        self.process = subprocess.Popen(args, stdout=out, stderr=self.log, env=env)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with open(out_path, "rb") as seen:
                if b"listening on" in seen.read():
                    return
            if self.process.poll() is not None:
                raise RuntimeError("nimbra-local ended at start; see server.log")
            time.sleep(0.05)
        raise RuntimeError("nimbra-local did not start within 30 s")

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait()

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.kill()

    def check(self):
        return subprocess.run([self.binary, "check", "--data-dir", self.data],
                              capture_output=True, text=True, timeout=300)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class UrlSource(http.server.ThreadingHTTPServer):
    """Serves a folder on loopback for `asset import --from-urls`."""

    def __init__(self, folder):
        super().__init__(("127.0.0.1", 0),
                         lambda *a, **k: QuietHandler(*a, directory=folder, **k))
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()


class Soak:
    FAULTS = ["none", "none", "none", "ctrl_c", "kill_client", "pause", "cancel", "kill_server",
              "server_full", "client_full"]

    def __init__(self, args):
        self.args = args
        self.seed = args.seed
        self.random = random.Random(args.seed)
        self.work = tempfile.mkdtemp(prefix="veldra-soak-")
        self.home = os.path.join(self.work, "home")
        os.makedirs(self.home)
        self.build = os.path.abspath(args.build)
        self.client = os.path.join(self.build, "src", "veldra-mgmt")
        self.server = Server(self.build, self.work, self.home)
        self.assets = {}  # asset id -> {"tree", "current", "versions": {version id: digests}}
        self.trees = []
        self.violations = []
        self.faults = {}
        self.steps = 0
        self.step_name = ""

    # ---- running the client ----

    def env(self):
        env = dict(os.environ, HOME=self.home, VELDRA_MGMT_OPT_OUT="true")
        env.pop("VELDRA_MGMT_CONFIG_FILE_PATH", None)
        env.pop("NIMBRA_PROFILE", None)
        return env

    def start(self, args, fsize=None):
        preexec = None
        if fsize is not None:
            def preexec():
                import resource
                resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        return subprocess.Popen([self.client] + args, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
                                env=self.env(), preexec_fn=preexec)

    def finish(self, process, timeout=COMMAND_TIMEOUT):
        try:
            out, err = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            out, err = process.communicate()
            self.violation(f"command did not end within {timeout} s: {process.args}")
            return 124, out, err
        return process.returncode, out, err

    def run(self, args, **kwargs):
        return self.finish(self.start(args, **kwargs))

    def json_value(self, out, member):
        for line in reversed(out.splitlines()):
            try:
                value = json.loads(line)
            except ValueError:
                continue
            if isinstance(value, dict) and member in value:
                return value[member]
        return None

    # ---- the world ----

    def violation(self, text):
        self.violations.append(f"seed {self.seed} step {self.steps} ({self.step_name}): {text}")
        print("VIOLATION:", self.violations[-1], flush=True)

    def random_bytes(self, size):
        return self.random.getrandbits(8 * size).to_bytes(size, "little") if size else b""

    def write_file(self, path, size):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(self.random_bytes(size))

    def new_tree(self):
        root = os.path.join(self.work, "trees", f"t{len(self.trees)}")
        for i in range(self.random.randint(2, 12)):
            folder = self.random.choice(["", "a", "a/b", "c"])
            self.write_file(os.path.join(root, folder, f"f{i}.bin"),
                            self.random.choice([0, 1, 100, 4096, 70000, 300000]))
        self.trees.append(root)
        return root

    def mutate(self, root):
        files = [os.path.join(folder, name) for folder, _, names in os.walk(root) for name in names]
        for _ in range(self.random.randint(1, 4)):
            kind = self.random.choice(["change", "add", "remove", "rename"])
            if kind == "add" or not files:
                self.write_file(os.path.join(root, self.random.choice(["", "a", "d"]),
                                             f"n{self.random.getrandbits(32):08x}.bin"),
                                self.random.choice([1, 500, 4096, 90000]))
            elif kind == "change":
                path = self.random.choice(files)
                self.write_file(path, self.random.choice([0, 2, 4096, 120000]))
            elif kind == "remove" and len(files) > 1:
                path = self.random.choice(files)
                os.remove(path)
                files.remove(path)
            elif kind == "rename":
                path = self.random.choice(files)
                target = os.path.join(os.path.dirname(path), f"r{self.random.getrandbits(32):08x}")
                os.rename(path, target)
                files[files.index(path)] = target

    # ---- faults ----

    def control(self):
        config = configparser_read(os.path.join(self.home, ".nimbra", "credentials"))["local"]
        return Signer(f"http://127.0.0.1:{self.server.port}/_control",
                      config["nimbra_access_key_id"], config["nimbra_secret_access_key"],
                      "nimbra-west-1")

    def slow_writes(self, count=40, latency=150):
        self.control().request("POST", "/faults", json.dumps(
            {"service": "cask", "method": "PUT", "status": 0, "count": count,
             "latency_ms": latency}).encode())

    def fail_writes(self, status, code, count):
        self.control().request("POST", "/faults", json.dumps(
            {"service": "cask", "method": "PUT", "status": status, "code": code,
             "count": count}).encode())

    def clear_faults(self):
        try:
            self.control().request("DELETE", "/faults")
        except Exception:  # the server may be down at that moment: faults die with it
            pass

    def run_with_fault(self, args, fault, asset_id=None):
        """Runs a transfer command under `fault`; returns (status, out, err)."""
        self.faults[fault] = self.faults.get(fault, 0) + 1
        if fault == "none":
            return self.run(args)
        if fault == "client_full":
            return self.run(args, fsize=self.random.choice([0, 2048, 65536]))
        if fault == "server_full":
            self.fail_writes(507, "InsufficientStorage", self.random.randint(1, 5))
            result = self.run(args)
            self.clear_faults()
            return result
        self.slow_writes()
        process = self.start(args)
        time.sleep(self.random.uniform(0.2, 1.5))
        if fault == "ctrl_c":
            process.send_signal(signal.SIGINT)
        elif fault == "kill_client":
            process.send_signal(signal.SIGKILL)
        elif fault == "kill_server":
            self.server.kill()
            time.sleep(self.random.uniform(0, 1))
            self.server.start()
        elif fault in ("pause", "cancel") and asset_id:
            self.run(["asset", f"{fault}-upload", "--asset-id", asset_id, "--output", "json"])
        result = self.finish(process)
        self.clear_faults()
        return result

    # ---- checks ----

    def download(self, asset_id, version_id=None):
        target = tempfile.mkdtemp(dir=self.work, prefix="dl-")
        args = ["asset", "download", "--asset-id", asset_id, "--destination", target, "--yes",
                "--output", "json"]
        if version_id:
            args += ["--version-id", version_id]
        status, out, err = self.run(args)
        digests = xxh128_of_tree(target) if status == 0 else None
        shutil.rmtree(target, ignore_errors=True)
        return status, digests, out + err

    def current_version(self, asset_id):
        status, out, _ = self.run(["asset", "get", "--asset-id", asset_id, "--output", "json"])
        if status != 0:
            return None
        try:
            record = json.loads(out.splitlines()[-1])
        except (ValueError, IndexError):
            return None
        return record.get("currentVersionId") if isinstance(record, dict) else None

    def expect_downloads(self, asset_id, version_id, digests, why):
        status, got, said = self.download(asset_id, version_id)
        if status != 0:
            self.violation(f"{why}: {asset_id} {version_id or 'current'} does not download: "
                           f"{said.strip()[-400:]}")
        elif got != digests:
            missing = sorted(set(digests) - set(got))[:5]
            extra = sorted(set(got) - set(digests))[:5]
            differ = sorted(p for p in set(got) & set(digests) if got[p] != digests[p])[:5]
            self.violation(f"{why}: {asset_id} {version_id or 'current'} differs: missing "
                           f"{missing}, extra {extra}, other bytes {differ}")

    def settle(self, asset_id, status, made_from, before_version):
        """The invariant after a command on `asset_id` that ended with `status`."""
        asset = self.assets.get(asset_id)
        current = self.current_version(asset_id)
        if status == 0:
            if current is None:
                self.violation(f"exit 0 but {asset_id} has no current version")
                return
            self.expect_downloads(asset_id, None, made_from, "exit 0")
            asset["versions"][current] = made_from
            asset["current"] = current
        elif before_version:
            self.expect_downloads(asset_id, before_version, asset["versions"][before_version],
                                  f"exit {status}")

    def check_store(self):
        checked = self.server.check()
        if checked.returncode != 0:
            self.violation(f"nimbra-local check: {(checked.stdout + checked.stderr)[-600:]}")

    # ---- steps ----

    def project(self):
        self.run(["config", "set", "defaults.nimbra_profile_name", "local"])
        status, out, err = self.run(["project", "create", "--project-name", "soak", "--output",
                                     "json", "--project-config-json",
                                     '{"allowNonTemplatedAssets": "TRUE"}'])
        project = self.json_value(out, "projectId")
        if status != 0 or not project:
            raise RuntimeError(f"project create failed: {out} {err}")
        self.run(["config", "set", "defaults.project_id", project])

    def transfer_step(self, kind):
        fault = self.random.choice(self.FAULTS)
        if kind == "create" or not self.assets:
            root = self.new_tree()
            name = f"asset-{len(self.trees)}"
            before = listing(root)
            digests = xxh128_of_tree(root)
            args = ["asset", "create", "--asset-name", name, "--directory", root, "--yes",
                    "--output", "json"]
            # The id is known once the asset is registered: pause and cancel need it.
            if fault in ("pause", "cancel"):
                fault = "none"
            status, out, err = self.run_with_fault(args, fault)
            asset_id = self.json_value(out, "AssetId") or self.find_asset(name)
            if listing(root) != before:
                self.violation(f"create left files in the source tree: {listing(root) ^ before}")
            if asset_id:
                self.assets[asset_id] = {"tree": root, "name": name, "current": None,
                                         "versions": {}}
                self.settle(asset_id, status, digests, None)
            elif status == 0:
                self.violation(f"create exited 0 without an asset id: {out} {err}")
            return
        asset_id = self.random.choice(sorted(self.assets))
        asset = self.assets[asset_id]
        before_version = asset["current"]
        if kind == "resume" or asset.get("pending"):
            # An update that stopped may have registered its version (then the resume finishes
            # it, and its tree is the one it was made from) or not (then nothing is pending).
            pending = asset.pop("pending", None)
            status, out, err = self.run_with_fault(
                ["asset", "resume-upload", "--asset-id", asset_id, "--output", "json"],
                self.random.choice(["none", "none", "kill_client", "pause"]), asset_id)
            current = self.current_version(asset_id)
            if status != 0:
                if pending and current != before_version:
                    asset["pending"] = pending
                return
            if pending and current and current != before_version:
                self.settle(asset_id, 0, pending, before_version)
            elif current:
                self.expect_downloads(asset_id, None, asset["versions"][current], "resume exit 0")
            return
        root = asset["tree"]
        self.mutate(root)
        before = listing(root)
        digests = xxh128_of_tree(root)
        if kind == "diff":
            status, out, err = self.run(["asset", "diff", "--asset-id", asset_id, "--directory",
                                         root, "--output", "json"])
            if status != 0:
                self.violation(f"diff failed: {(out + err)[-400:]}")
        else:
            args = ["asset", "update", "--asset-id", asset_id, "--directory", root, "--yes",
                    "--output", "json"]
            if self.random.random() < 0.5:
                args.append("--sync")
            status, out, err = self.run_with_fault(args, fault, asset_id)
            if status != 0 and self.current_version(asset_id) != before_version:
                asset["pending"] = digests  # registered, not finished: a resume is next
            if "--sync" in args or status != 0:
                self.settle(asset_id, status, digests, before_version)
            else:
                # Without --sync, files removed locally stay in the asset: the version holds the
                # earlier files plus this tree.
                merged = dict(asset["versions"].get(before_version, {}))
                merged.update(digests)
                self.settle(asset_id, status, merged, before_version)
        if listing(root) != before:
            self.violation(f"{kind} left files in the source tree: {listing(root) ^ before}")

    def racing_updates(self):
        if not self.assets:
            return
        self.faults["race"] = self.faults.get("race", 0) + 1
        asset_id = self.random.choice(sorted(self.assets))
        asset = self.assets[asset_id]
        before_version = asset["current"]
        if not before_version:
            return
        copies = []
        for i in range(2):
            copy = os.path.join(self.work, "race", f"{self.steps}-{i}")
            shutil.copytree(asset["tree"], copy)
            self.write_file(os.path.join(copy, f"race-{i}.bin"), 1000 + i)
            copies.append(copy)
        processes = [self.start(["asset", "update", "--asset-id", asset_id, "--directory", copy,
                                 "--yes", "--output", "json"]) for copy in copies]
        results = [self.finish(p) for p in processes]
        winners = [i for i, (status, _, _) in enumerate(results) if status == 0]
        if len(winners) == 2:
            # Both may succeed only one after the other: the later one then holds both files.
            merged = dict(asset["versions"][before_version])
            merged.update(xxh128_of_tree(copies[0]))
            merged.update(xxh128_of_tree(copies[1]))
            self.settle(asset_id, 0, merged, before_version)
        elif winners:
            merged = dict(asset["versions"][before_version])
            merged.update(xxh128_of_tree(copies[winners[0]]))
            self.settle(asset_id, 0, merged, before_version)
        else:
            self.settle(asset_id, 1, None, before_version)

    def import_step(self):
        self.faults["import"] = self.faults.get("import", 0) + 1
        source = os.path.join(self.work, "urls", str(self.steps))
        os.makedirs(source)
        lines, digests = [], {}
        served = UrlSource(source)
        try:
            for i in range(self.random.randint(1, 5)):
                name = f"u{i}.bin"
                self.write_file(os.path.join(source, name), self.random.choice([0, 10, 5000]))
                lines.append(json.dumps({"key": f"in/{name}",
                                         "url": f"http://127.0.0.1:{served.server_port}/{name}"}))
            digests = {f"in/{k}": v for k, v in xxh128_of_tree(source).items()}
            listed = os.path.join(self.work, f"urls-{self.steps}.jsonl")
            with open(listed, "w") as out:
                out.write("\n".join(lines) + "\n")
            name = f"import-{self.steps}"
            status, out, err = self.run(["asset", "import", "--asset-name", name, "--from-urls",
                                         listed, "--output", "json"])
        finally:
            served.shutdown()
            served.server_close()
        asset_id = self.json_value(out, "AssetId") or self.find_asset(name)
        if status == 0 and asset_id:
            self.assets[asset_id] = {"tree": None, "name": name, "current": None, "versions": {}}
            self.settle(asset_id, 0, digests, None)
            self.assets.pop(asset_id)  # imports have no local tree to update from
        elif status == 0:
            self.violation(f"import exited 0 without an asset id: {out} {err}")

    def find_asset(self, name):
        status, out, _ = self.run(["asset", "list", "--output", "json"])
        for line in out.splitlines():
            try:
                value = json.loads(line)
            except ValueError:
                continue
            for record in value if isinstance(value, list) else [value]:
                if isinstance(record, dict) and record.get("assetName") == name:
                    return record.get("assetId")
        return None

    def soak(self):
        self.server.start(write_profile=True)
        try:
            self.project()
            kinds = ["create", "update", "update", "update", "diff", "resume", "race", "import"]
            for self.steps in range(1, self.args.rounds + 1):
                kind = self.random.choice(kinds)
                self.step_name = kind
                if kind == "race":
                    self.racing_updates()
                elif kind == "import":
                    self.import_step()
                else:
                    self.transfer_step(kind)
                if self.steps % self.args.check_every == 0:
                    self.check_store()
                if self.server.process.poll() is not None:
                    self.violation("nimbra-local ended by itself")
                    self.server.start()
            self.check_store()
        finally:
            self.server.stop()
        print(f"rounds: {self.args.rounds}")
        print("faults injected: " + ", ".join(f"{k} {v}" for k, v in sorted(self.faults.items())))
        print(f"assets: {len(self.assets)}; seed: {self.seed}; work: {self.work}")
        print(f"violations: {len(self.violations)}")
        if not self.violations and not self.args.keep:
            shutil.rmtree(self.work, ignore_errors=True)
        return 1 if self.violations else 0


def configparser_read(path):
    import configparser
    parser = configparser.ConfigParser()
    parser.read(path)
    return parser


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--build", default="build")
    parser.add_argument("--check-every", type=int, default=10,
                        help="run nimbra-local check every N steps (and at the end)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1 << 31)
    return Soak(args).soak()


if __name__ == "__main__":
    sys.exit(main())
