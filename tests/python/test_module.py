import _zentoq


def test_version_is_the_package_version():
    assert _zentoq.version() == "0.2.18"
