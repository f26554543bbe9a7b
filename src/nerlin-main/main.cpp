#include <iostream>

int main()
{
    std::cout << "Nerlin 0.7" << std::endl;
    return 0;
}
