# The programs that the package test runs from the extracted package, in this order, in one
# folder: a check may use the files that an earlier one wrote.

package_check(seqlab INPUT "x\n" EXPECT "^press c to create data")
# A registry with one client, written to the data file "registry".
package_check(club ARGS registry INPUT "a\nBrown\n2\nswimming\nLee\n45\n2021-11-05\n2.5\nq\n"
              EXPECT "Client 1 added")
package_check(gymbrel-dump ARGS registry EXPECT "Brown .* swimming .* Lee ")
package_check(club ARGS --version EXPECT "^club ${VERSION}\n")
package_check(club-web ARGS --version EXPECT "^club-web ${VERSION}\n")
package_check(gymbrel-dump ARGS --version EXPECT "^gymbrel-dump ${VERSION}\n")
package_check(gymbrel-dump ARGS --format=csv registry
              EXPECT "^file,number,surname,[^\n]*\nregistry,1,Brown,5,2,swimming,8,Lee,3,45,5,11,2021,2.5")
package_check(club ARGS --export=csv registry
              EXPECT "^id,surname,[^\n]*\n1,Brown,2,swimming,Lee,45,5,11,2021,2.5")
