// How standard output is set up at framework start-up. Each backend provides it,
// since the runtimes read the same buffering request differently.
#pragma once

// Makes every line written to standard output reach it as soon as it is
// complete, also through a pipe, without any flush in the programs.
void PrepareStandardOutput();
