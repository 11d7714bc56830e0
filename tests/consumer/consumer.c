/* Links against an installed zelvo and asks it for its version. */
#include <stdio.h>
#include <string.h>

#include <zelvo.h>

int main(void)
{
    char version[40];
    if (Zelvo_Get_Ver(version) != ZELVO_OK || strlen(version) != 23) return 1;
    printf("%s\n", version);
    return 0;
}
