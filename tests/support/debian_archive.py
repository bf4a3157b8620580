"""Debian's packages of another architecture (arm64, riscv64), fetched with
apt-get through an apt configuration of their own: its own sources list,
package lists, cache and state under one folder, APT::Architecture that
architecture, Debian's archive key from the host's keyring. The host's apt
sources, architectures and state stay untouched, and no root is needed.

The lists are fetched again when they are a day old, so that new versions
(a new kernel behind a meta-package) are picked up; where that fails, the
lists at hand serve. Packages stay in the cache: a second run with the same
versions downloads nothing.
"""

import os
import shutil
import subprocess
import tarfile
import time

MIRROR = "http://deb.debian.org/debian"
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
LISTS_MAX_AGE = 24 * 3600  # seconds
TIME_LIMIT = 600  # seconds for one apt-get or dpkg-deb call
TOOLS = ("apt-get", "apt-cache", "dpkg-deb")


class Unavailable(Exception):
    """The packages cannot be had: no apt, no keyring, no lists."""


class Archive:
    def __init__(self, folder, releases, architecture):
        self.folder = os.path.abspath(folder)
        self.architecture = architecture
        self.cache = os.path.join(self.folder, "archives")
        missing = [tool for tool in TOOLS if not shutil.which(tool)]
        if missing:
            raise Unavailable(f"{', '.join(missing)} not found")
        if not os.path.exists(KEYRING):
            raise Unavailable(f"{KEYRING} not found (package debian-archive-keyring)")
        for sub in ("lists/partial", "archives/partial", "parts", "preferences", "trusted"):
            os.makedirs(os.path.join(self.folder, sub), exist_ok=True)
        status = os.path.join(self.folder, "status")
        if not os.path.exists(status):
            open(status, "w").close()
        self.sources = os.path.join(self.folder, "sources.list")
        _write_if_changed(self.sources, "".join(
            f"deb [signed-by={KEYRING}] {MIRROR} {release} main\n" for release in releases))
        self.config = os.path.join(self.folder, "apt.conf")
        _write_if_changed(self.config, self._configuration(status))

    def _configuration(self, status):
        folder = self.folder
        settings = {
            # Nothing of the host's configuration, sources or keys.
            "Dir::Etc::main": "/dev/null",
            "Dir::Etc::parts": f"{folder}/parts",
            "Dir::Etc::sourcelist": self.sources,
            "Dir::Etc::sourceparts": "-",
            "Dir::Etc::preferences": "/dev/null",
            "Dir::Etc::preferencesparts": f"{folder}/preferences",
            "Dir::Etc::trusted": f"{folder}/trusted.gpg",
            "Dir::Etc::trustedparts": f"{folder}/trusted",
            "Dir::State": folder,
            "Dir::State::lists": f"{folder}/lists",
            "Dir::State::status": status,
            "Dir::Cache": folder,
            "Dir::Cache::archives": self.cache,
            "Dir::Cache::srcpkgcache": "",  # pkgcache.bin alone serves apt-cache
            "APT::Architecture": self.architecture,
            "APT::Architectures": self.architecture,
            "Acquire::Languages": "none",
        }
        if os.geteuid() == 0:
            # apt would download as the user _apt, who may not write here.
            settings["APT::Sandbox::User"] = "root"
        return "".join(f'{name} "{value}";\n' for name, value in settings.items())

    def _apt(self, *command, cwd=None):
        return subprocess.run(list(command), env=dict(os.environ, APT_CONFIG=self.config, LANG="C"),
                              cwd=cwd, capture_output=True, text=True, timeout=TIME_LIMIT)

    def refresh(self):
        """Fetches the lists where they are missing or a day old. Gives a
        note when old lists had to serve."""
        lists = os.path.join(self.folder, "lists")
        stamps = [os.path.getmtime(os.path.join(lists, name)) for name in os.listdir(lists)
                  if name.endswith("_Packages")]
        if stamps and time.time() - min(stamps) < LISTS_MAX_AGE:
            return None
        result = self._apt("apt-get", "update")
        problem = result.returncode != 0 or "\nW: Failed" in result.stderr or "\nE: " in result.stderr
        if not problem:
            return None
        # The first failure that apt names, or its last word.
        lines = result.stderr.strip().splitlines() or [f"status {result.returncode}"]
        reason = next((line for line in lines if line.startswith(("E:", "W: Failed"))), lines[-1])
        if not stamps:
            raise Unavailable(f"apt-get update failed: {reason}")
        return f"the package lists could not be fetched again ({reason}); the old ones serve"

    def show(self, package, release):
        """The fields of `package` in `release`, its newest version there."""
        result = self._apt("apt-cache", "show", f"{package}/{release}")
        if result.returncode != 0:
            raise Unavailable(f"{package} ({release}): "
                              f"{result.stderr.strip() or 'not in the package lists'}")
        fields = {}
        name = None
        for line in result.stdout.split("\n\n")[0].splitlines():
            if line.startswith((" ", "\t")) and name:
                fields[name] += "\n" + line.strip()
            elif ":" in line:
                name, value = line.split(":", 1)
                fields[name] = value.strip()
        if not fields:
            # A name that other packages mention but that none is.
            raise Unavailable(f"{package} ({release}): not in the package lists")
        return fields

    def dependencies(self, package, release):
        """The packages `package` depends on (the first of each choice),
        without their version conditions."""
        fields = self.show(package, release)
        names = []
        for field in ("Pre-Depends", "Depends"):
            for choice in filter(None, fields.get(field, "").split(",")):
                names.append(choice.split("|")[0].split("(")[0].split(":")[0].strip())
        return names

    def fetch(self, package, release):
        """The path of `package`'s .deb in the cache, downloaded unless it is
        there already."""
        fields = self.show(package, release)
        # apt-get download's name for it: the epoch's colon escaped.
        version = fields["Version"].replace(":", "%3a")
        path = os.path.join(self.cache, f"{package}_{version}_{fields['Architecture']}.deb")
        if os.path.exists(path) and os.path.getsize(path) == int(fields["Size"]):
            return path
        result = self._apt("apt-get", "download", f"{package}/{release}", cwd=self.cache)
        if result.returncode != 0 or not os.path.exists(path):
            raise Unavailable(f"apt-get download {package}/{release} failed: "
                              f"{result.stderr.strip() or result.returncode}")
        return path

    def keep_only(self, paths):
        """Removes the cached packages that are not among `paths`: older
        versions of what is fetched now."""
        kept = {os.path.abspath(path) for path in paths}
        for name in os.listdir(self.cache):
            path = os.path.join(self.cache, name)
            if name.endswith(".deb") and path not in kept:
                os.remove(path)


def extract(deb, wanted):
    """The files of a .deb whose paths `wanted(path)` accepts, as {path:
    (bytes, mode)} and, for symbolic links, {path: (None, target)}; paths
    without the leading "./"."""
    found = {}
    with subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE) as unpack:
        with tarfile.open(fileobj=unpack.stdout, mode="r|") as archive:
            for member in archive:
                path = member.name.removeprefix("./")
                if not wanted(path):
                    continue
                if member.issym():
                    found[path] = (None, member.linkname)
                elif member.isfile():
                    found[path] = (archive.extractfile(member).read(), member.mode)
        unpack.stdout.close()
        if unpack.wait(timeout=TIME_LIMIT) != 0:
            raise Unavailable(f"dpkg-deb could not read {deb}")
    return found


def _write_if_changed(path, text):
    if os.path.exists(path):
        with open(path) as f:
            if f.read() == text:
                return
    with open(path, "w") as f:
        f.write(text)
