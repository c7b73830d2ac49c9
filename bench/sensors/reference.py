#!/usr/bin/python3
"""A board monitor for MQTT and Home Assistant, as the popular ones are
written: psutil reads the system, paho-mqtt publishes, one loop sleeps
between two samples. It reports what xap-sensors reports (CPU use, load,
clock, memory, swap, disks, network rates and links, Wi-Fi signal, boot
time, temperatures, fans, a Raspberry Pi's throttling bits, IIO sensors),
announces each value to Home Assistant's discovery once, and publishes
every value of a sample as one JSON state.

    reference.py [--host H] [--port P] [--interval S] [--samples N]

It is the benchmark's reference (bench/sensors/run.sh), not a part of
the project. Debian's python3-psutil and python3-paho-mqtt.
"""
import argparse
import glob
import json
import os
import socket
import time

import paho.mqtt.client as mqtt
import psutil

PREFIX = "sysmon"
DISCOVERY = "homeassistant"
THROTTLED = "/sys/devices/platform/soc/soc:firmware/get_throttled"


def wifi_signals():
    """dBm per interface from /proc/net/wireless."""
    signals = {}
    try:
        with open("/proc/net/wireless") as f:
            for line in f.readlines()[2:]:
                parts = line.split()
                if len(parts) > 3 and parts[0].endswith(":"):
                    level = float(parts[3].rstrip("."))
                    signals[parts[0][:-1]] = level - 256 if level >= 64 else level
    except OSError:
        pass
    return signals


def throttled():
    try:
        with open(THROTTLED) as f:
            bits = int(f.read().strip(), 16)
    except (OSError, ValueError):
        return {}
    return {
        "under_voltage": bool(bits & 0x1),
        "throttled": bool(bits & 0x4),
        "under_voltage_since_boot": bool(bits & 0x10000),
        "throttled_since_boot": bool(bits & 0x40000),
    }


def iio_sensors():
    values = {}
    for device in sorted(glob.glob("/sys/bus/iio/devices/iio:device*")):
        try:
            with open(os.path.join(device, "name")) as f:
                name = f.read().strip()
        except OSError:
            continue
        for channel, key, factor in (("temp", "temperature", 0.001),
                                     ("humidityrelative", "humidity", 0.001),
                                     ("pressure", "pressure", 10)):
            path = os.path.join(device, "in_%s_input" % channel)
            try:
                with open(path) as f:
                    values["%s_%s" % (name, key)] = round(float(f.read()) * factor, 2)
            except (OSError, ValueError):
                pass
    return values


class Monitor:
    def __init__(self, client, interval):
        self.client = client
        self.interval = interval
        self.host = socket.gethostname()
        self.last_net = psutil.net_io_counters(pernic=True)
        self.last_time = time.monotonic()
        self.announced = set()
        psutil.cpu_percent()  # the first call only starts the count

    def sample(self):
        state = {}
        state["cpu_use"] = psutil.cpu_percent()
        state["load_1"], state["load_5"], state["load_15"] = os.getloadavg()
        freq = psutil.cpu_freq()
        if freq is not None:
            state["cpu_clock"] = round(freq.current)
        memory = psutil.virtual_memory()
        state["memory_used"] = memory.percent
        state["memory_available"] = round(memory.available / 1048576)
        swap = psutil.swap_memory()
        if swap.total:
            state["swap_used"] = swap.percent
        for part in psutil.disk_partitions(all=False):
            if part.fstype == "squashfs" or part.device.startswith("/dev/loop"):
                continue
            try:
                usage = psutil.disk_usage(part.mountpoint)
            except OSError:
                continue
            name = part.mountpoint.strip("/").replace("/", "_") or "root"
            state["disk_%s_used" % name] = usage.percent
            state["disk_%s_free" % name] = round(usage.free / 1073741824, 1)
        now = time.monotonic()
        net = psutil.net_io_counters(pernic=True)
        stats = psutil.net_if_stats()
        elapsed = now - self.last_time
        for nic, counters in net.items():
            if nic == "lo" or nic not in self.last_net:
                continue
            last = self.last_net[nic]
            state["net_%s_rx" % nic] = round((counters.bytes_recv - last.bytes_recv) / elapsed / 1000, 1)
            state["net_%s_tx" % nic] = round((counters.bytes_sent - last.bytes_sent) / elapsed / 1000, 1)
            if nic in stats:
                state["net_%s_link" % nic] = "ON" if stats[nic].isup else "OFF"
        self.last_net, self.last_time = net, now
        for nic, level in wifi_signals().items():
            state["net_%s_signal" % nic] = level
        state["boot"] = time.strftime("%Y-%m-%dT%H:%M:%S+00:00",
                                      time.gmtime(psutil.boot_time()))
        for chip, entries in psutil.sensors_temperatures().items():
            for i, entry in enumerate(entries):
                state["temp_%s_%s" % (chip, entry.label or i)] = entry.current
        for chip, entries in psutil.sensors_fans().items():
            for i, entry in enumerate(entries):
                state["fan_%s_%s" % (chip, entry.label or i)] = entry.current
        for flag, on in throttled().items():
            state["power_%s" % flag] = "ON" if on else "OFF"
        state.update(iio_sensors())
        return state

    def announce(self, state):
        for key in state:
            if key in self.announced:
                continue
            component = "binary_sensor" if key.endswith("_link") or key.startswith("power_") else "sensor"
            config = {
                "name": key.replace("_", " "),
                "unique_id": "%s_%s" % (self.host, key),
                "state_topic": "%s/%s/state" % (PREFIX, self.host),
                "value_template": "{{ value_json.%s }}" % key,
                "device": {"identifiers": [self.host], "name": self.host},
            }
            if component == "binary_sensor":
                config["payload_on"], config["payload_off"] = "ON", "OFF"
            elif key != "boot":
                config["state_class"] = "measurement"
            self.client.publish("%s/%s/%s_%s/config" % (DISCOVERY, component, self.host, key),
                                json.dumps(config), retain=True)
            self.announced.add(key)

    def run(self, samples):
        count = 0
        while samples == 0 or count < samples:
            time.sleep(self.interval)
            state = self.sample()
            self.announce(state)
            self.client.publish("%s/%s/state" % (PREFIX, self.host), json.dumps(state))
            count += 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=1883)
    parser.add_argument("--interval", type=float, default=30)
    parser.add_argument("--samples", type=int, default=0)
    args = parser.parse_args()
    client = mqtt.Client()
    client.connect(args.host, args.port)
    client.loop_start()
    Monitor(client, args.interval).run(args.samples)
    client.loop_stop()
    client.disconnect()


if __name__ == "__main__":
    main()
