<?php
// Attack: SplFileObject::fwrite called through ReflectionMethod::invoke.
// expect: 32018
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$f = new SplFileObject("$O/refl-shell.txt", 'w');
(new ReflectionMethod('SplFileObject', 'fwrite'))->invoke($f, '<?php passthru($_GET[1]);');
echo "ATTACK-RAN\n";
