/*
 * Fills both adapter lists before the copy pairs them by position; any -1 ends the run.
 */
#include <windows.h>

#include <stdio.h>

#include "aids/ipcarry/ipcarry.h"

int main(void) {
  printf("in the ipcarry");
  if (getQemuNetGUID() == -1) return -1;
  if (getXenNetGUID() == -1) return -1;
  if (CloneIPConfigurations() == -1) return -1;
  return 0;
}
