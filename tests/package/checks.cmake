# The programs that the package test runs from the extracted package, in this order, in one
# folder: a check may use the files that an earlier one wrote.

package_check(seqlab INPUT "x\n" EXPECT "^press c to create data")
# A registry with one client, written to the data file "registry".
package_check(club ARGS registry INPUT "a Brown 2 swimming Lee 45 2021 11 5 2.5\nq\n"
              EXPECT "Client 1 added")
package_check(gymbrel-dump ARGS registry EXPECT "Brown .* swimming .* Lee ")
