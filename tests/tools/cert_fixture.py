"""A test certificate authority and server certificate (tools/make_test_certs.sh),
made once per test class in a folder of its own: `cls.certs`."""

import os
import shutil
import subprocess
import tempfile

TOOLS = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))


class TestCertificates:
    """Mixin for a unittest.TestCase: ca.pem, server.pem, server.key in cls.certs."""

    CERTS_PREFIX = "certs-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.certs = tempfile.mkdtemp(prefix=cls.CERTS_PREFIX)
        subprocess.run(["bash", os.path.join(TOOLS, "make_test_certs.sh"), cls.certs], check=True,
                       stdout=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.certs, True)
        super().tearDownClass()
