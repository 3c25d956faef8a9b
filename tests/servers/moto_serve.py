"""Runs moto's server (the arguments of `python -m moto.server`) with its conditional writes made
atomic, as S3's are.

Moto checks If-None-Match and If-Match and then stores the object as two steps, and its server
answers requests on several threads, so two racing conditional PUTs of one key can both succeed.
The tests race table commits (put-if-absent of the next log or metadata file) across processes,
which needs S3's guarantee that exactly one such PUT wins. Requests carrying either header are
therefore served one at a time; all others stay concurrent.
"""
import threading

import moto.server as server

_conditional = threading.Lock()
_Dispatcher = server.DomainDispatcherApplication


class _AtomicConditionalWrites(_Dispatcher):
    def __call__(self, environ, start_response):
        if "HTTP_IF_NONE_MATCH" in environ or "HTTP_IF_MATCH" in environ:
            with _conditional:
                return super().__call__(environ, start_response)
        return super().__call__(environ, start_response)


server.DomainDispatcherApplication = _AtomicConditionalWrites

if __name__ == "__main__":
    server.main()
