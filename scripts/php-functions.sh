#!/bin/sh
# Prints the list of PHP functions zarn-pack knows of (packer/php-functions.txt) from the PHP
# on this machine: its internal functions with every extension the default php.ini loads, the
# language constructs the extension hooks, and the methods of its internal classes.
set -eu
php=${PHP:-php8.2}
echo "# The PHP functions zarn-pack knows of: the internal functions of PHP 8.2 with the extensions"
echo "# Debian 12's php8.2 packages here load (get_defined_functions()['internal'], sorted), and the"
echo "# language constructs the extension hooks. One name a line; '#' lines are comments."
echo "# Then the methods of the internal classes, inherited ones included, as class::method in lower"
echo "# case (the form zarn-pack keeps a method name in); abstract methods cannot be hooked."
echo "# Written again with: scripts/php-functions.sh > packer/php-functions.txt"
printf 'eval\ninclude\ninclude_once\nrequire\nrequire_once\n'
"$php" -r '$f = get_defined_functions()["internal"]; sort($f); echo implode("\n", $f), "\n";'
"$php" -r '$m = [];
foreach (get_declared_classes() as $c) {
    $r = new ReflectionClass($c);
    if (!$r->isInternal())
        continue;
    foreach ($r->getMethods() as $x)
        if (!$x->isAbstract())
            $m[] = strtolower($r->getName() . "::" . $x->getName());
}
sort($m);
echo implode("\n", $m), "\n";'
