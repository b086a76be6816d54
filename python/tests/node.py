"""anvil, a real Ethereum node, for the suites that fetch from one: the
process (on 127.0.0.1, a port it picks), a JSON-RPC client, and an emitter
contract whose call data says which logs to emit, as the C++ suites use.

The emitter's call data is a sequence of records, each a 32-byte word k
(0 to 4) followed by k 32-byte topics; every record becomes one LOGk with
those topics and no data."""

from __future__ import annotations

import json
import random
import re
import subprocess
import tempfile
import time
import urllib.request
from typing import Any

from .reference import TOPICS


def _emitter_initcode() -> str:
    code: list[int] = []
    labels: dict[str, int] = {}
    fixups: list[tuple[int, str]] = []

    def op(*b: int) -> None:
        code.extend(b)

    def push(v: int | str) -> None:
        if isinstance(v, str):
            op(0x60)
            fixups.append((len(code), v))
            op(0)
        else:
            op(0x60, v)

    def label(name: str) -> None:
        labels[name] = len(code)
        op(0x5B)  # JUMPDEST

    CALLDATALOAD, CALLDATASIZE, LT, ISZERO, JUMPI, JUMP, EQ, ADD, MUL, POP, STOP = (
        0x35, 0x36, 0x10, 0x15, 0x57, 0x56, 0x14, 0x01, 0x02, 0x50, 0x00)  # fmt: skip
    DUP1, DUP2, DUP3, DUP4, DUP5 = 0x80, 0x81, 0x82, 0x83, 0x84
    push(0)
    label("loop")  # [p]
    op(CALLDATASIZE, DUP2, LT, ISZERO)
    push("end")
    op(JUMPI)
    op(DUP1, CALLDATALOAD)  # [p, k]
    for offset, dup in ((128, DUP2), (96, DUP3), (64, DUP4), (32, DUP5)):  # [p, k, t3, t2, t1, t0]
        op(dup)
        push(offset)
        op(ADD, CALLDATALOAD)
    for k in range(5):
        op(DUP5)
        push(k)
        op(EQ)
        push(f"log{k}")
        op(JUMPI)
    op(STOP)
    for k in range(5):
        label(f"log{k}")
        push(0)
        push(0)
        op(0xA0 + k)
        op(*([POP] * (4 - k)))
        push("next")
        op(JUMP)
    label("next")  # p += 32 (k + 1)
    push(1)
    op(ADD)
    push(32)
    op(MUL, ADD)
    push("loop")
    op(JUMP)
    label("end")
    op(STOP)
    for at, name in fixups:
        code[at] = labels[name]
    init = [0x60, len(code), DUP1, 0x60, 11, 0x60, 0, 0x39, 0x60, 0, 0xF3]
    return "0x" + bytes(init + code).hex()


def emitter_record(topics: list[str]) -> str:
    """One record of the emitter's call data (hex digits without "0x")."""
    return f"{len(topics):064x}" + "".join(t[2:] for t in topics)


def rpc(url: str, method: str, params: list[Any] | None = None) -> Any:
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params or []}).encode()
    request = urllib.request.Request(url, body, {"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=60) as r:
        answer = json.loads(r.read())
    if "error" in answer:
        raise RuntimeError(f"{method}: {answer['error']}")
    return answer["result"]


class Child:
    """A program of the suites started with its output in a temporary file
    (standard error, and standard output too unless `stdout` is False),
    stopped by stop(): asked to end, then killed after `stop_seconds`."""

    def __init__(self, args: list[str], stdout: bool = True, stop_seconds: float = 10) -> None:
        self._out = tempfile.TemporaryFile()
        self._stop_seconds = stop_seconds
        self.process = subprocess.Popen(
            args,
            stdout=self._out if stdout else subprocess.DEVNULL,
            stderr=self._out,
            stdin=subprocess.DEVNULL,
        )

    def output(self) -> str:
        self._out.seek(0)
        return self._out.read().decode("utf-8", "replace")

    def wait_for(self, pattern: str, seconds: float, what: str, shown: int) -> re.Match[str]:
        """The first match of `pattern` in the output, once it is there;
        stops the program and raises RuntimeError ("`what` did not start"
        and the output's first `shown` characters) when it ends first or
        `seconds` pass."""
        deadline = time.monotonic() + seconds
        while True:
            m = re.search(pattern, self.output())
            if m:
                return m
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"{what} did not start: " + self.output()[:shown])
            time.sleep(0.05)

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(self._stop_seconds)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._out.close()


class Anvil(Child):
    """anvil started on 127.0.0.1 with its own free port, stopped by stop()."""

    def __init__(self, program: str, extra: list[str] | None = None) -> None:
        super().__init__(
            [program, "--host", "127.0.0.1", "--port", "0", "--accounts", "2", "--gas-limit", "100000000"]
            + (extra or [])
        )
        deadline = time.monotonic() + 60
        port = int(self.wait_for(r"Listening on 127\.0\.0\.1:(\d+)", 60, "anvil", 400).group(1))
        self.url = f"http://127.0.0.1:{port}/"
        while True:
            try:
                self.chain_id = int(self.call("eth_chainId"), 16)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.account = self.call("eth_accounts")[0]
        self.emitters: list[str] = []

    def call(self, method: str, params: list[Any] | None = None) -> Any:
        return rpc(self.url, method, params)

    def transact(self, to: str | None, data: str) -> dict[str, Any]:
        tx = {"from": self.account, "gas": "0x989680", "data": data}
        if to:
            tx["to"] = to
        h = self.call("eth_sendTransaction", [tx])
        deadline = time.monotonic() + 10
        while True:
            receipt = self.call("eth_getTransactionReceipt", [h])
            if isinstance(receipt, dict):
                return receipt
            if time.monotonic() > deadline:
                raise RuntimeError(f"no receipt for {h}")
            time.sleep(0.02)

    def height(self) -> int:
        return int(self.call("eth_blockNumber"), 16)

    def emit_random(self, rng: random.Random, emitters: int, transactions: int) -> None:
        """Deploys `emitters` emitters and sends `transactions` calls of 0 to
        6 random logs each, one block each (anvil mines every transaction)."""
        for _ in range(emitters):
            self.emitters.append(self.transact(None, _emitter_initcode())["contractAddress"])
        for _ in range(transactions):
            records = [
                emitter_record([rng.choice(TOPICS) for _ in range(rng.randrange(5))]) for _ in range(rng.randrange(7))
            ]
            self.transact(rng.choice(self.emitters), "0x" + "".join(records))

    def logs(self) -> list[dict[str, Any]]:
        """Every log of the chain, as the node answers eth_getLogs."""
        logs: list[dict[str, Any]] = self.call("eth_getLogs", [{"fromBlock": "0x0", "toBlock": hex(self.height())}])
        return logs
