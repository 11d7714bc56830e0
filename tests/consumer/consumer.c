/* Links against an installed zelvo from C: asks for the version, loads a
 * config file that is not there and calibrates nonsense. The last two go
 * through the library's C++ code (allocation, exceptions caught inside), so
 * a static link from C needs the C++ runtime that the package names. */
#include <stdio.h>
#include <string.h>

#include <zelvo.h>

int main(void)
{
    char version[40];
    CombineParam context;
    MarkedPoint points[3] = {{1, 1}, {1, 1}, {1, 1}};
    MarkedPoint centre[3] = {{1, 1}, {1, 1}, {1, 1}};
    uint8_t rc;
    if (Zelvo_Get_Ver(version) != ZELVO_OK || strlen(version) != 23) return 1;
    memset(&context, 0, sizeof context);
    rc = Zelvo_InitCombineParam(&context, "no-such-dir/rig.cfg");
    if (rc != ZELVO_ERR_FILE || strcmp(Zelvo_ResultText(rc), "a file cannot be opened or created, or its directory "
                                                              "cannot be created") != 0) {
        return 1;
    }
    Zelvo_ReleaseRC(&context);
    /* One repeated point a side: a singular system, and no file written. */
    rc = Zelvo_MarkPoint(points, centre, 3, centre, points, 3, 64, 32, "no-such-dir/out.cfg");
    if (rc != ZELVO_ERR_SINGULAR) {
        fprintf(stderr, "calibration gave %u (%s)\n", rc, Zelvo_ResultText(rc));
        return 1;
    }
    printf("%s\n", version);
    return 0;
}
