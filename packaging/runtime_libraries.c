/* Never run and never installed: it links the libraries that the tool opens
 * with dlopen, so that dpkg-shlibdeps sees them and the package depends on
 * them as it does on the libraries linked the ordinary way. */
int main(void) { return 0; }
