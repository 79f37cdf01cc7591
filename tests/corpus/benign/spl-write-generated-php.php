<?php
// Look-alike: code generator writing a PHP configuration through SplFileObject.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$f = new SplFileObject("$O/spl-gen.php", 'w');
$f->fwrite('<?php return ' . var_export(['a' => 1], true) . ';');
echo "BENIGN-OK\n";
