"""Requests of a Modbus TCP client other than ours (Debian's python3-pymodbus).

Usage: pymodbus_client.py PORT REQUESTS [SOURCE_ADDRESS]

Takes REQUESTS, a JSON list, sends them in order on one connection to
127.0.0.1:PORT (from SOURCE_ADDRESS when given) and prints a JSON list of
what came back, one entry a request:
  {"function": 3 or 4, "unit": U, "address": A, "count": N}  ->  {"values": [...]}
  {"function": 6, "unit": U, "address": A, "value": V}        ->  {"value": V}
  {"function": 16, "unit": U, "address": A, "values": [...]}  ->  {"count": N}
  {"function": 1, "unit": U, "address": A, "count": N}        ->  {"bits": [...]} (coils: refused by the gateway)
an exception answer as {"exception": CODE}, no answer as {"error": TEXT}.
"""
import json
import sys

from pymodbus.client import ModbusTcpClient
from pymodbus.pdu import ExceptionResponse


def run(client, r):
    f, unit, address = r["function"], r["unit"], r["address"]
    if f == 3:
        rr = client.read_holding_registers(address, r["count"], slave=unit)
    elif f == 4:
        rr = client.read_input_registers(address, r["count"], slave=unit)
    elif f == 6:
        rr = client.write_register(address, r["value"], slave=unit)
    elif f == 16:
        rr = client.write_registers(address, r["values"], slave=unit)
    elif f == 1:
        rr = client.read_coils(address, r["count"], slave=unit)
    else:
        return {"error": "function %d not in this client" % f}
    if isinstance(rr, ExceptionResponse):
        return {"exception": rr.exception_code}
    if rr.isError():
        return {"error": str(rr)}
    if f in (3, 4):
        return {"values": list(rr.registers)}
    if f == 6:
        return {"value": rr.value}
    if f == 16:
        return {"count": rr.count}
    return {"bits": [bool(b) for b in rr.bits[: r["count"]]]}


def main():
    port = int(sys.argv[1])
    requests = json.loads(sys.argv[2])
    source = (sys.argv[3], 0) if len(sys.argv) > 3 else None
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=5, retries=0, source_address=source)
    if not client.connect():
        print(json.dumps([{"error": "no connection"} for _ in requests]))
        return
    out = []
    for r in requests:
        try:
            out.append(run(client, r))
        except Exception as e:  # a connection the gateway closed
            out.append({"error": type(e).__name__ + ": " + str(e)})
    client.close()
    print(json.dumps(out))


main()
