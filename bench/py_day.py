#!/usr/bin/python3
"""The Python baseline of the robot's day (halvane-bench day): asyncio + websockets + json +
base64, connected as the bridge connects (path /ws/<device>, the auth message, the welcome),
then every --interval seconds a status_update and a frame_data with a JPEG-sized image from
memory (a pool of four, in turn), while every command that comes is answered with a
command_response. No DDS: what Python costs for the bridge's own part of the day.

Runs until --seconds have passed or the Gateway closes the connection.
"""
import argparse
import asyncio
import base64
import json
import os
import time

import websockets


def status_update(device, n):
    angle = n * 0.05
    return {"type": "status_update", "data": {
        "device_id": device, "timestamp": int(time.time() * 1000),
        "position": {"x": round(2 * angle, 3), "y": round(angle, 3)}, "orientation": {"yaw": round(angle, 3)},
        "linear_velocity": 0.2, "angular_velocity": 0.1, "battery": 87.5}}


def frame_data(device, image):
    return {"type": "frame_data", "data": {
        "device_id": device, "image_base64": base64.b64encode(image).decode("ascii"), "format": "jpeg",
        "timestamp": int(time.time() * 1000)}}


async def answer(ws):
    async for text in ws:
        message = json.loads(text)
        data = message.get("data", {})
        if message.get("type") == "command" or "command_type" in data:
            await ws.send(json.dumps({"type": "command_response", "data": {
                "command_id": data.get("command_id"), "status": "completed", "distance": 0.0, "duration": 0}}))


async def day(a):
    pool = [b"\xff\xd8" + os.urandom(max(0, a.image_bytes - 4)) + b"\xff\xd9" for _ in range(4)]
    async with websockets.connect("%s/ws/%s" % (a.url, a.device), compression=None, max_size=None) as ws:
        await ws.send(json.dumps({"type": "auth", "data": {"api_key": a.api_key}}))
        await asyncio.wait_for(ws.recv(), 5)
        answers = asyncio.create_task(answer(ws))
        end = time.monotonic() + a.seconds
        n = 0
        while time.monotonic() < end and not answers.done():
            await ws.send(json.dumps(status_update(a.device, n)))
            await ws.send(json.dumps(frame_data(a.device, pool[n & 3])))
            n += 1
            await asyncio.sleep(a.interval)
        answers.cancel()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--url", required=True, help="the Gateway's base URL, ws://127.0.0.1:PORT")
    p.add_argument("--device", default="day-python")
    p.add_argument("--api-key", default="bench-key")
    p.add_argument("--image-bytes", type=int, required=True)
    p.add_argument("--interval", type=float, default=0.1)
    p.add_argument("--seconds", type=float, required=True)
    a = p.parse_args()
    try:
        asyncio.run(day(a))
    except websockets.ConnectionClosed:
        pass


if __name__ == "__main__":
    main()
