#!/usr/bin/python3
"""Checks the deployment manifests offline (no cluster here): they parse, and
the numbers that must agree do — the pod's grace outlasts the image's drain
deadline, the probes use the worker's endpoints, the security settings hold."""
import re
import sys

import yaml

source = sys.argv[1]
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def load(path):
    with open(path, encoding="utf-8") as file:
        return [doc for doc in yaml.safe_load_all(file) if doc]


with open(f"{source}/scripts/build-image.sh", encoding="utf-8") as file:
    image_script = file.read()
match = re.search(r'"--drain-timeout", "(\d+)([smh])"', image_script)
check(match, "the image's entry point sets no --drain-timeout")
drain = int(match.group(1)) * {"s": 1, "m": 60, "h": 3600}[match.group(2)] if match else 0

kinds = {}
for name in ("deployment", "monitoring", "autoscaling"):
    for doc in load(f"{source}/deploy/kubernetes/{name}.yaml"):
        kinds[doc["kind"]] = doc
for kind in ("Deployment", "Service", "PodMonitor", "ScaledObject"):
    check(kind in kinds, f"no {kind}")

pod = kinds["Deployment"]["spec"]["template"]["spec"]
grace = pod["terminationGracePeriodSeconds"]
# The worker needs time after its deadline to report, end ffmpeg and exit.
check(grace >= drain + 60, f"grace {grace} s does not outlast the drain deadline {drain} s by a minute")
check(pod["securityContext"]["runAsNonRoot"] is True, "runAsNonRoot")
check(pod["securityContext"]["runAsUser"] == 10001, "runAsUser is not the image's 10001")
check(pod["securityContext"]["seccompProfile"]["type"] == "RuntimeDefault", "seccomp")
container = pod["containers"][0]
security = container["securityContext"]
check(security["readOnlyRootFilesystem"] is True, "readOnlyRootFilesystem")
check(security["allowPrivilegeEscalation"] is False, "allowPrivilegeEscalation")
check(security["capabilities"]["drop"] == ["ALL"], "capabilities not all dropped")
check(container["livenessProbe"]["httpGet"]["path"] == "/livez", "liveness probe path")
check(container["readinessProbe"]["httpGet"]["path"] == "/readyz", "readiness probe path")
mounts = {m["name"]: m["mountPath"] for m in container["volumeMounts"]}
check(mounts.get("state") == "/var/lib/kestrel-worker", "state volume not at the image's path")
check(mounts.get("token") == "/run/secrets", "token not where the entry point reads it")
volumes = {v["name"]: v for v in pod["volumes"]}
check("sizeLimit" in volumes["state"]["emptyDir"], "the scratch volume has no size limit")
check(kinds["ScaledObject"]["spec"]["scaleTargetRef"]["name"]
      == kinds["Deployment"]["metadata"]["name"], "the autoscaler targets another Deployment")
query = kinds["ScaledObject"]["spec"]["triggers"][0]["metadata"]["query"]
for series in ("kestrel_worker_jobs_in_flight", "kestrel_worker_job_slots"):
    check(series in query, f"the autoscaling query lacks {series}")

compose = load(f"{source}/deploy/compose.yaml")[0]["services"]["worker"]
check(compose["read_only"] is True, "compose: read_only")
check(compose["cap_drop"] == ["ALL"], "compose: cap_drop")
grace_match = re.fullmatch(r"(\d+)m", compose["stop_grace_period"])
check(grace_match and int(grace_match.group(1)) * 60 >= drain + 60,
      "compose: stop_grace_period does not outlast the drain deadline")

if failures:
    print("\n".join("FAIL: " + f for f in failures), file=sys.stderr)
    sys.exit(1)
print(f"manifests agree: drain {drain} s, grace {grace} s")
