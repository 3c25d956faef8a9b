"""A moto S3 server for the Python tests and interop scripts, and boto3 to put and fetch objects.

Moto and boto3 live in one of the pyenv interpreters (or /usr/bin/python3), which need not be the
one running the test: the server is that interpreter's moto server (through moto_serve.py, which
makes its conditional writes atomic) on 127.0.0.1 at a port it binds and reports itself, stopped by
its process id when the `with` block ends, and every boto3 operation runs in a short child process
of that interpreter.

With `checked=True` moto checks signatures: the first three calls create an IAM user, its policy
and its key, which then signs everything. Moto checks a signature against the request's decoded
query, so it refuses every correctly signed listing whose prefix holds a '/' (boto3's as well);
a whole run lists such prefixes, so runs need `checked=False`.
"""
import glob
import json
import os
import shutil
import subprocess
import tempfile

from server_ports import start_server, stop_server

# Runs under the interpreter that has moto and boto3: a list of operations in, their results out.
_BOTO = r"""
import json, os, sys
import boto3
from botocore.config import Config
req = json.loads(sys.argv[1])
key = req["key"]
def client(service):
    return boto3.client(service, endpoint_url=req["endpoint"], region_name="us-east-1",
                        aws_access_key_id=key[0], aws_secret_access_key=key[1],
                        config=Config(s3={"addressing_style": "path"}))
out = []
for op in req["ops"]:
    if op[0] == "iam":
        iam = client("iam")
        iam.create_user(UserName="vayl")
        iam.put_user_policy(UserName="vayl", PolicyName="all", PolicyDocument=json.dumps(
            {"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]}))
        k = iam.create_access_key(UserName="vayl")["AccessKey"]
        key = [k["AccessKeyId"], k["SecretAccessKey"]]
        out.append(key)
    elif op[0] == "bucket":
        client("s3").create_bucket(Bucket=op[1])
    elif op[0] == "put":
        client("s3").put_object(Bucket=op[1], Key=op[2], Body=op[3].encode())
    elif op[0] == "delete":
        client("s3").delete_object(Bucket=op[1], Key=op[2])
    elif op[0] == "fetch":  # every object of a bucket into a directory; the keys
        s3 = client("s3")
        keys = []
        for page in s3.get_paginator("list_objects_v2").paginate(Bucket=op[1]):
            for o in page.get("Contents", []):
                keys.append(o["Key"])
                path = os.path.join(op[2], op[1], o["Key"])
                os.makedirs(os.path.dirname(path), exist_ok=True)
                s3.download_file(op[1], o["Key"], path)
        out.append(sorted(keys))
print(json.dumps(out))
"""


def moto_python():
    """The first interpreter that has moto and boto3, or None."""
    for p in sorted(glob.glob("/root/.pyenv/versions/*/bin/python3")) + ["/usr/bin/python3"]:
        if os.path.exists(p) and subprocess.run([p, "-c", "import moto.server, boto3"],
                                                capture_output=True).returncode == 0:
            return p
    return None


class MotoS3:
    """`with MotoS3() as s3:` a running server; `s3.key` is the (access key id, secret) to sign with."""

    def __init__(self, checked=False):
        self.python = moto_python()
        self.checked = checked
        self.key = ["AKIAVAYLEXAMPLE", "vayl-secret-that-is-never-shown"]
        self.server = None
        self.port_dir = None

    def __enter__(self):
        if self.python is None:
            raise RuntimeError("no interpreter with moto and boto3")
        env = dict(os.environ)
        if self.checked:
            env["INITIAL_NO_AUTH_ACTION_COUNT"] = "3"
        here = os.path.dirname(os.path.abspath(__file__))
        self.port_dir = tempfile.mkdtemp(prefix="vayl-moto-")
        port_file = os.path.join(self.port_dir, "moto.port")
        try:
            self.server, self.port = start_server([self.python, os.path.join(here, "moto_serve.py"), "--port-file",
                                                   port_file], port_file, env=env, stderr=subprocess.DEVNULL)
            self.endpoint = "http://127.0.0.1:%d" % self.port
            if self.checked:
                self.key = self.ops(["iam"])[0]
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        if self.server is not None:
            stop_server(self.server)
            self.server = None
        if self.port_dir is not None:
            shutil.rmtree(self.port_dir, ignore_errors=True)
            self.port_dir = None

    def ops(self, *ops):
        """Runs boto3 operations in order: ["iam"], ["bucket", name], ["put", bucket, key, text],
        ["delete", bucket, key], ["fetch", bucket, directory]; the results of iam and fetch."""
        req = {"endpoint": self.endpoint, "key": self.key, "ops": list(ops)}
        out = subprocess.run([self.python, "-c", _BOTO, json.dumps(req)], capture_output=True, text=True)
        if out.returncode != 0:
            raise RuntimeError("boto3 failed: " + out.stderr[-2000:])
        return json.loads(out.stdout)

    def fetch(self, bucket, into):
        """Every object of `bucket` into `into`/`bucket`/key; the sorted keys."""
        return self.ops(["fetch", bucket, into])[0]

    def environment(self, secret=None):
        """The process environment for a run signing with this server's key (or another secret):
        the caller's variables without any AWS_ one, then the key and no instance metadata."""
        env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
        env.update(AWS_ACCESS_KEY_ID=self.key[0], AWS_SECRET_ACCESS_KEY=secret or self.key[1],
                   AWS_EC2_METADATA_DISABLED="true")
        return env
