/* A C program built against the installed headers and library. */
#include <xap/bsc.h>
#include <xap/ini.h>
#include <xap/version.h>
#include <xap/xap.h>

#include <errno.h>
#include <stdio.h>

int main(void) {
    static ParsedMessage msg;
    const char *text = "xap-header\n{\nclass=xapbsc.event\n}\nxapbsc.event\n{\nstate=on\n}\n";
    msg.rawLength = (int32_t)strlcpy(msg.raw, text, sizeof msg.raw);
    if (parseMsgF(&msg) != 2) return 1;
    char *hex = str2hex("A");
    /* The BSC layer links from C alone too; without a started runtime it
     * declares nothing, and says so in errno. */
    setLoglevel(-1);
    if (xapBscAddEndpoint(NULL, NULL, NULL) != NULL || errno != ENODEV) return 1;
    printf("%s %s %d %s\n", XAP_VERSION, xapGetValueF(&msg, "xapbsc.event", "state"),
           xapGetTypeF(&msg), hex);
    return 0;
}
