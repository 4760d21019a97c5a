#!/usr/bin/env python3
"""Rebuilds the read filter's canonical rule text from the lists written out below and checks
that the extension produces the same bytes, the same length and the same SHA-256 digest.

Usage: check_rule_digest.py <dump-tool>
The dump tool prints the canonical text on stdout and the digest on stderr."""
import hashlib
import subprocess
import sys

SENSITIVE = [
    "/.ssh/", "/.gnupg/", "/library/keychains/", "/.pem", "/.key", "id_rsa", "id_ed25519",
    "id_ecdsa", "/.aws/", "/.kube/", "/.docker/config.json", "/.config/gcloud/", "/.azure/",
    "/.terraform.d/", "/.npmrc", "/.pypirc", "/.netrc", "/.git-credentials", "/.gem/credentials",
    "/.env", "/credentials", "/secrets", "/.htpasswd", "/.bashrc", "/.bash_profile", "/.zshrc",
    "/.zprofile", "/.profile", "/.zshenv", "/library/launchdaemons/", "/library/launchagents/",
    "/etc/sudoers", "/etc/pam.d/", "/etc/cron", "/etc/hosts", "/private/var/db/", "/.git/hooks/",
]
PERSISTENCE = [
    "/.bashrc", "/.bash_profile", "/.bash_login", "/.zshrc", "/.zprofile", "/.profile",
    "/.zshenv", "/.zlogin", "/.config/fish/config.fish", "/etc/zshenv", "/etc/zshrc",
    "/etc/zprofile", "/etc/zlogin", "/etc/bashrc", "/etc/profile", "/etc/paths", "/etc/paths.d/",
    "/.ssh/authorized_keys", "/library/launchdaemons/", "/library/launchagents/", "/etc/cron",
    "/etc/periodic/", "/etc/emond.d/", "/private/var/db/", "/.git/hooks/",
    "/.claude/settings.json", "/.claude/settings.local.json", "/etc/sudoers", "/etc/pam.d/",
]
SELF_TOOLING = ["/.claude/plugins/cache/", "/.claude/statsig/", "/.claude/projects/"]
WORKSPACE_ROOTS = ["/Users/", "/private/tmp/", "/tmp/", "/private/var/tmp/", "/var/tmp/"]
PKG_CACHE = [
    "/.cache/uv/", "/.local/share/uv/", "/.cache/pip/", "/Library/Caches/pip", "/.cache/pypoetry/",
    "/.pyenv/versions/", "/.rustup/", "/.cargo/registry/", "/.gradle/caches/", "/.m2/repository/",
    "/.npm/_cacache/", "/.bun/install/cache/", "/.pnpm-store/", "/.yarn/cache/", "/node_modules/",
    "/.cache/go-build/", "/go/pkg/mod/",
]
NOISY = [
    "/Library/Caches/", "/Library/Application Support/Code/", "/Library/Developer/", "/.vscode/",
    "/.cursor/", "/.npm/", "/.cache/", "/.local/share/uv/", "/.rustup/", "/.cargo/registry/",
    "/.gradle/caches/", "/.m2/repository/", "/.bun/install/cache/", "/.pnpm-store/",
    "/.yarn/cache/", "/node_modules/", "/.git/", "/.local/share/claude/", "/.DS_Store",
    "/private/tmp/claude-", "/tmp/claude-", "/Pictures/", ".photoslibrary/", ".musiclibrary/",
    ".tvlibrary/",
]
LOWER = [("\u0130", "i"), ("\u212a", "k")]


def canonical() -> bytes:
    lines = ["velko.v1_read_rule/1", "revision 1"]
    for name, entries in [("sensitive", SENSITIVE), ("persistence", PERSISTENCE),
                          ("self_tooling", SELF_TOOLING), ("workspace_roots", WORKSPACE_ROOTS),
                          ("pkg_cache", PKG_CACHE), ("noisy", NOISY)]:
        lines.append(f"{name} {len(entries)}")
        lines.extend(f"{len(e.encode('utf-8'))}:{e}" for e in entries)
    lines.append(f"lower {len(LOWER)}")
    lines.extend(f"{ord(s):X} {ord(a):X}" for s, a in LOWER)
    lines.append("tick_ns 10000000000")
    return "".join(line + "\n" for line in lines).encode("utf-8")


def main() -> int:
    expected = canonical()
    if len(expected) != 2101:
        print(f"rebuilt text is {len(expected)} bytes, expected 2101", file=sys.stderr)
        return 1
    run = subprocess.run([sys.argv[1]], capture_output=True, check=True)
    digest = hashlib.sha256(expected).hexdigest()
    ok = True
    if run.stdout != expected:
        print("canonical text differs", file=sys.stderr)
        for i, (a, b) in enumerate(zip(run.stdout, expected)):
            if a != b:
                print(f"first difference at byte {i}: {run.stdout[max(0, i-40):i+40]!r}",
                      file=sys.stderr)
                break
        ok = False
    reported = run.stderr.decode("ascii").strip()
    if reported != digest:
        print(f"digest {reported!r} != {digest!r}", file=sys.stderr)
        ok = False
    print(f"{len(expected)} bytes, sha256 {digest}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
