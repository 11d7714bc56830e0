/* The public header compiles as C99 and its functions link from C. */
#include "zelvo.h"

#include <stdio.h>
#include <string.h>

int main(void)
{
    char version[40];
    CombineParam context;
    memset(&context, 0, sizeof context);
    if (Zelvo_Get_Ver(version) != ZELVO_OK || strcmp(version, "QXTRV200R002B03D022SP18") != 0) {
        fprintf(stderr, "version text wrong\n");
        return 1;
    }
    if (Zelvo_Get_Ver(NULL) != ZELVO_ERR_NO_BUFFER) return 1;
    if (Zelvo_ReleaseRC(NULL) != ZELVO_ERR_ARGUMENT) return 1;
    if (Zelvo_ReleaseRC(&context) != ZELVO_OK) return 1;
    if (strcmp(Zelvo_ResultText(ZELVO_OK), "success") != 0) return 1;
    return 0;
}
