#pragma once
namespace olvex {
int pointEntree(int argc, char** argv);
}
