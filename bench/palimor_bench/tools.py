"""The tools and reference peers a run needs, and the Release build."""

import os
import shutil
import subprocess

from .core import BENCH, BUILD, POUCH_BIN, ROOT, run_cmd


def ensure_tools():
    """Installs what is missing; returns the nginx to run."""
    need = []
    if not shutil.which("nginx") and not os.path.exists("/usr/sbin/nginx"):
        need.append("nginx")
    if not shutil.which("gnuplot"):
        need.append("gnuplot-nox")
    if not os.path.exists("/usr/include/valijson/validator.hpp"):
        need.append("libvalijson-dev")
    if not shutil.which("wrk"):
        need.append("wrk")
    if not shutil.which("taskset"):
        need.append("util-linux")
    if need:
        if os.geteuid() != 0:
            raise RuntimeError("missing packages %s and not root: install them first" % " ".join(need))
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        run_cmd(["apt-get", "update"], env=env, stdout=subprocess.DEVNULL)
        run_cmd(["apt-get", "install", "-y", "--no-install-recommends"] + need, env=env,
                stdout=subprocess.DEVNULL)
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    if not os.path.exists(POUCH_BIN):
        if not shutil.which("npm"):
            raise RuntimeError("npm is missing: install nodejs and npm from Debian")
        run_cmd(["npm", "ci", "--no-audit", "--no-fund"], cwd=BENCH, stdout=subprocess.DEVNULL)
    return nginx


def build():
    """The Release build in build-bench; returns the server binary."""
    # GCC 12 at -O3 reports false maybe-uninitialized warnings in a few
    # places; they stay warnings here so a Release build is possible.
    run_cmd(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
             "-DPALIMOR_BUILD_BENCH=ON", "-DPALIMOR_BUILD_TESTS=OFF",
             "-DCMAKE_CXX_FLAGS=-Wno-error=maybe-uninitialized"], stdout=subprocess.DEVNULL)
    run_cmd(["ninja", "-C", BUILD], stdout=subprocess.DEVNULL)
    return os.path.join(BUILD, "palimor")
