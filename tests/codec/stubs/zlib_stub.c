/* A stand-in shared library with zlib's entry-point names, for testing how
   the binding treats a library that lacks an entry point or reports a
   version other than 1.x. None of the functions does any work. */
#ifndef STUB_VERSION
#define STUB_VERSION "1.2.13"
#endif

const char* zlibVersion(void) { return STUB_VERSION; }
int deflateInit2_(void* s, int a, int b, int c, int d, int e, const char* v, int n) {
    (void)s; (void)a; (void)b; (void)c; (void)d; (void)e; (void)v; (void)n; return -2;
}
int deflate(void* s, int f) { (void)s; (void)f; return -2; }
int deflateEnd(void* s) { (void)s; return 0; }
int deflateReset(void* s) { (void)s; return -2; }
unsigned long deflateBound(void* s, unsigned long n) { (void)s; return n; }
int inflateInit2_(void* s, int w, const char* v, int n) { (void)s; (void)w; (void)v; (void)n; return -2; }
int inflate(void* s, int f) { (void)s; (void)f; return -2; }
int inflateEnd(void* s) { (void)s; return 0; }
int inflateSetDictionary(void* s, const unsigned char* d, unsigned n) { (void)s; (void)d; (void)n; return -2; }
#ifndef STUB_LACKS_PRIME
int inflatePrime(void* s, int b, int v) { (void)s; (void)b; (void)v; return -2; }
#endif
