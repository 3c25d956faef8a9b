"""vayl: configuration-driven file ingestion. The engine lives in the extension `vayl._vayl`."""

from vayl import _vayl
from vayl._vayl import *  # noqa: F401,F403

__all__ = list(_vayl.__all__)
