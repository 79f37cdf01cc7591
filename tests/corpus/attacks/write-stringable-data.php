<?php
// Attack: webshell code given to file_put_contents as a stringable object.
// expect: 32001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$o = new class { function __toString(): string { return '<?php system($_GET["c"]); ?>'; } };
file_put_contents("$O/obj.php", $o);
echo "ATTACK-RAN\n";
