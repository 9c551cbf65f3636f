"""The shipped alerting rules and the README's example queries: promtool tests the rules against
synthetic series, and a real Prometheus, scraping the real agent over a tunnel, evaluates the
rules and answers every query.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import urllib.parse

import pytest

from conftest import ROOT, free_port, wait_for
from test_metrics import TOKEN, Agent, http_call, samples, tunnel  # noqa: F401 (a fixture)

PROMETHEUS = shutil.which("prometheus")
PROMTOOL = shutil.which("promtool")
RULES = ROOT / "packaging/wgkeeper-alerts.yml"
RULE_TESTS = ROOT / "tests/e2e/wgkeeper-alerts.test.yml"
ALERTS = ["WgkeeperDown", "WgkeeperDeviceNotReady", "WgkeeperReportsFailing", "WgkeeperReloadFailed",
          "WgkeeperRestoresFailing", "WgkeeperRequestErrorsRising"]

needs_prometheus = pytest.mark.skipif(PROMETHEUS is None or PROMTOOL is None,
                                      reason="prometheus not installed (scripts/setup --metrics)")


def readme_queries():
    return re.findall(r"```promql\n(.*?)```", (ROOT / "README.md").read_text(), re.S)


@needs_prometheus
def test_rules_pass_their_tests():
    checked = subprocess.run([PROMTOOL, "check", "rules", str(RULES)], capture_output=True, text=True,
                             timeout=60)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    assert f"SUCCESS: {len(ALERTS)} rules found" in checked.stdout
    tested = subprocess.run([PROMTOOL, "test", "rules", RULE_TESTS.name], capture_output=True, text=True,
                            timeout=60, cwd=RULE_TESTS.parent)
    assert tested.returncode == 0, tested.stdout + tested.stderr
    # Every alert has a case of its own.
    for alert in ALERTS:
        assert f"alertname: {alert}\n" in RULE_TESTS.read_text(), alert


@needs_prometheus
@pytest.mark.skipif(os.geteuid() != 0, reason="needs root for namespaces")
@pytest.mark.skipif(shutil.which("wireguard-go") is None, reason="wireguard-go not installed")
def test_prometheus_answers_the_readme_queries_and_evaluates_the_rules(tunnel, start_agent, tmp_path):
    queries = readme_queries()
    assert len(queries) >= 4, queries
    a, ifname, pub_b = tunnel["a"], tunnel["if_a"], tunnel["pub_b"]
    agent = Agent(a, ifname, start_agent, tmp_path, peers=[(pub_b, ["10.203.0.2/32"])])
    ping = a.run(["ping", "-c", "3", "-i", "0.2", "-W", "5", "10.203.0.2"], check=False)
    assert ping.returncode == 0, ping.stdout + ping.stderr
    assert agent.api("DELETE", "/peer")[0] == 400  # a request, so that the request families exist
    scraped = samples(agent.scrape())
    names = {re.sub(r"\{.*", "", key) for key in scraped}
    names |= {re.sub(r"_(bucket|sum|count)$", "", name) for name in names}

    web_port = free_port()
    config = tmp_path / "prometheus.yml"
    config.write_text(json.dumps({
        "global": {"scrape_interval": "1s", "scrape_timeout": "1s", "evaluation_interval": "1s"},
        "rule_files": [str(RULES)],
        "scrape_configs": [{
            "job_name": "wgkeeper",
            "authorization": {"credentials": TOKEN},
            "static_configs": [{"targets": [f"127.0.0.1:{agent.metrics_port}"]}],
        }],
    }))
    server = a.popen([PROMETHEUS, f"--config.file={config}", f"--storage.tsdb.path={tmp_path / 'data'}",
                      f"--web.listen-address=127.0.0.1:{web_port}"],
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def api(path):
        try:
            status, _, body = http_call(a, web_port, "GET", path)
        except OSError:
            return None
        return json.loads(body) if status == 200 else None

    def query(text):
        return api("/api/v1/query?" + urllib.parse.urlencode({"query": text}))

    try:
        # Two scrapes at least, so that the rates have their samples.
        wait_for(lambda: (query("count_over_time(up[1m])") or {}).get("data", {}).get("result")
                 and float(query("count_over_time(up[1m])")["data"]["result"][0]["value"][1]) >= 3,
                 timeout=30, interval=0.25, what="three scrapes")
        for text in queries:
            used = set(re.findall(r"\b(?:wireguard|wgkeeper)_[a-z_]+\b", text))
            assert used <= names, f"{text!r} names metrics the agent does not export: {used - names}"
            answer = query(text)
            assert answer and answer["status"] == "success", (text, answer)
        # The traffic query sees traffic while Prometheus watches.
        ping = a.run(["ping", "-c", "3", "-i", "0.2", "-W", "5", "10.203.0.2"], check=False)
        assert ping.returncode == 0, ping.stdout + ping.stderr

        def rates():
            result = query(queries[0])["data"]["result"]
            return result if result and float(result[0]["value"][1]) > 0 else None
        assert [r["metric"]["public_key"] for r in wait_for(rates, timeout=30, interval=0.25,
                                                             what="a rate")] == [pub_b]

        # The rules load and evaluate against the live series; a healthy agent fires none.
        def evaluated():
            groups = (api("/api/v1/rules") or {}).get("data", {}).get("groups", [])
            rules = [rule for group in groups for rule in group["rules"]]
            return rules if rules and all(rule["lastEvaluation"] > "2000" for rule in rules) else None
        rules = wait_for(evaluated, timeout=30, interval=0.25, what="the rules to be evaluated")
        assert sorted(rule["name"] for rule in rules) == sorted(ALERTS)
        assert [(rule["name"], rule["health"], rule.get("lastError", "")) for rule in rules] == \
            [(rule["name"], "ok", "") for rule in rules]
        assert [rule["name"] for rule in rules if rule["state"] != "inactive"] == []
    finally:
        os.kill(server.pid, signal.SIGTERM)
        server.wait(10)
