"""A stand-in for the internet, for runs inside a private network namespace (private_ns.enter with
net=True): a second network namespace joined to the caller's by a veth pair, with one TLS server
(openssl s_server, a self-signed certificate for its name) per host address, and an /etc/hosts of
the caller's private mount namespace that names those addresses.

Everything it starts dies with the process that made it (die_with_parent), and the namespaces go
with their processes, so nothing of a run is left on the machine.
"""
import os
import subprocess
import time

from .private_ns import die_with_parent

LOCAL_ADDRESS = "10.88.0.1"


def _run(*cmd):
    return subprocess.run(list(cmd), check=True, capture_output=True)


def _until(predicate, what, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(0.02)


class Internet:
    """`hosts` maps each host name to its address in 10.88.0.0/24 (not 10.88.0.1, the caller's)."""

    def __init__(self, scratch, hosts):
        self.hosts = dict(hosts)
        self.procs = []
        holder = self._start(["unshare", "--net", "sleep", "1000000"])
        own = os.readlink("/proc/self/ns/net")
        _until(lambda: os.readlink(f"/proc/{holder.pid}/ns/net") != own, "the remote network namespace")
        self.ns = f"/proc/{holder.pid}/ns/net"
        _run("ip", "link", "add", "velko-local", "type", "veth", "peer", "name", "velko-remote", "netns",
             str(holder.pid))
        _run("ip", "addr", "add", f"{LOCAL_ADDRESS}/24", "dev", "velko-local")
        _run("ip", "link", "set", "velko-local", "up")
        self.inside("ip", "link", "set", "lo", "up")
        for address in self.hosts.values():
            self.inside("ip", "addr", "add", f"{address}/24", "dev", "velko-remote")
        self.inside("ip", "link", "set", "velko-remote", "up")
        for host, address in self.hosts.items():
            key, cert = os.path.join(scratch, host + ".key"), os.path.join(scratch, host + ".crt")
            _run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", key, "-out", cert, "-days", "1", "-subj", f"/CN={host}")
            self._start(["nsenter", f"--net={self.ns}", "openssl", "s_server", "-accept", f"{address}:443",
                         "-key", key, "-cert", cert, "-www", "-quiet"])
        for address in self.hosts.values():
            _until(lambda a=address: subprocess.run(
                ["nsenter", f"--net={self.ns}", "openssl", "s_client", "-connect", f"{a}:443"], input=b"",
                capture_output=True).returncode == 0, f"the TLS server on {address}")
        hosts_file = os.path.join(scratch, "hosts")
        with open(hosts_file, "w") as f:
            f.write("127.0.0.1 localhost\n::1 localhost\n" + "".join(f"{a} {h}\n" for h, a in self.hosts.items()))
        _run("mount", "--bind", hosts_file, "/etc/hosts")
        self.hosts_mounted = True

    def _start(self, cmd):
        p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             preexec_fn=die_with_parent)
        self.procs.append(p)
        return p

    def inside(self, *cmd):
        return _run("nsenter", f"--net={self.ns}", *cmd)

    def stop(self):
        if getattr(self, "hosts_mounted", False):
            subprocess.run(["umount", "/etc/hosts"], capture_output=True)
            self.hosts_mounted = False
        for p in reversed(self.procs):
            p.kill()
            p.wait()
        self.procs = []
        # The kernel takes the veth pair down with the remote namespace, a moment later: the next
        # Internet of the same process needs the name again.
        gone = lambda: subprocess.run(["ip", "link", "show", "velko-local"], capture_output=True).returncode != 0
        deadline = time.monotonic() + 5.0
        while not gone() and time.monotonic() < deadline:
            time.sleep(0.02)
        if not gone():
            subprocess.run(["ip", "link", "del", "velko-local"], capture_output=True)
