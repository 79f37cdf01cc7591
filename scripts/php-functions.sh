#!/bin/sh
# Prints the list of PHP functions zarn-pack knows of (packer/php-functions.txt) from the PHP
# on this machine: its internal functions with every extension the default php.ini loads, and
# the language constructs the extension hooks.
set -eu
php=${PHP:-php8.2}
echo "# The PHP functions zarn-pack knows of: the internal functions of PHP 8.2 with the extensions"
echo "# Debian 12's php8.2 packages here load (get_defined_functions()['internal'], sorted), and the"
echo "# language constructs the extension hooks. One name a line; '#' lines are comments."
echo "# Written again with: scripts/php-functions.sh > packer/php-functions.txt"
printf 'eval\ninclude\ninclude_once\nrequire\nrequire_once\n'
"$php" -r '$f = get_defined_functions()["internal"]; sort($f); echo implode("\n", $f), "\n";'
